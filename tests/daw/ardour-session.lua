-- Drives one Ardour session for the DAW suite through ardour7-lua (no GUI, no user interaction).
--
--   ardour7-lua ardour-session.lua ACTION DIR NAME BACKEND [ARGS...]
--
--   create DIR NAME BACKEND TYPE ID   new 48 kHz session with a stereo track "Corvale track" and
--                                     the plug-in TYPE ("LV2" or "VST3") with ID inserted, saved
--   open DIR NAME BACKEND SECONDS SAVE
--                                     loads, runs for SECONDS, reports the plug-ins, the master
--                                     meter and the latencies, saves when SAVE is "save", closes
--   record DIR NAME BACKEND SECONDS   loads, records the master output on a new track
--                                     "Master capture" for SECONDS, saves and closes
--
-- Every fact the test reads is one line starting with "corvale-daw:"; a failed step raises a
-- Lua error, which makes ardour7-lua exit non-zero.

local action, dir, name, backend = arg[1], arg[2], arg[3], arg[4]
local trackName = "Corvale track"
local sampleRate, blockSize = 48000, 128

local function report (...)
    print ("corvale-daw: " .. table.concat ({ ... }, " "))
end

local function useBackend ()
    assert (AudioEngine:set_backend (backend, "", ""), "backend " .. backend .. " is not available")
    -- A JACK server keeps its own block size (asking would change it for every client).
    if backend ~= "JACK" then
        AudioEngine:set_buffer_size (blockSize)
    end
end

local function save ()
    assert (Session:save_state ("", false, false, false, false, false) == 0, "the session was not saved")
end

local function loadSession ()
    useBackend ()
    assert (load_session (dir, name), "the session did not load")
    report ("loaded", Session:nominal_sample_rate (), Session:get_block_size ())
end

local function create (pluginType, pluginId)
    useBackend ()
    assert (create_session (dir, name, sampleRate), "the session was not created")
    local track = Session:new_audio_track (2, 2, nil, 1, trackName, ARDOUR.PresentationInfo.max_order,
                                           ARDOUR.TrackMode.Normal, true):front ()
    assert (not track:isnil (), "no track")
    local types = { LV2 = ARDOUR.PluginType.LV2, VST3 = ARDOUR.PluginType.VST3 }
    local plugin = ARDOUR.LuaAPI.new_plugin (Session, pluginId, types[pluginType], "")
    assert (not plugin:isnil (), pluginType .. " plug-in " .. pluginId .. " was not found")
    assert (track:add_processor_by_index (plugin, 0, nil, true) == 0, "the plug-in was not inserted")
    save ()
    report ("created")
end

local function reportTrack ()
    local track = Session:route_by_name (trackName)
    assert (not track:isnil (), "no track " .. trackName)
    local index = 0
    while true do
        local processor = track:nth_plugin (index)
        if processor:isnil () then break end
        local plugin = processor:to_insert ():plugin (0)
        report ("plugin", plugin:get_info ().type == ARDOUR.PluginType.LV2 and "LV2" or "VST3",
                plugin:unique_id (), processor:signal_latency ())
        index = index + 1
    end
    report ("track-latency", track:signal_latency ())
    local meter = Session:master_out ():peak_meter ()
    report ("master-peak-db", string.format ("%.2f %.2f", meter:meter_level (0, ARDOUR.MeterType.MeterPeak),
                                                         meter:meter_level (1, ARDOUR.MeterType.MeterPeak)))
end

local function open (seconds, saveAfter)
    loadSession ()
    sleep (seconds)
    reportTrack ()
    if saveAfter == "save" then
        save ()
    end
end

local function record (seconds)
    loadSession ()
    local capture = Session:new_audio_track (2, 2, nil, 1, "Master capture", ARDOUR.PresentationInfo.max_order,
                                             ARDOUR.TrackMode.Normal, false):front ()
    assert (not capture:isnil (), "no capture track")
    local master = Session:master_out ()
    for channel = 0, 1 do
        -- Its own output goes nowhere, or the master would hear itself.
        capture:output ():audio (channel):disconnect_all ()
        capture:input ():audio (channel):disconnect_all ()
        assert (capture:input ():audio (channel):connect (master:output ():audio (channel):name ()) == 0,
                "the capture track was not connected to the master output")
    end
    capture:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
    Session:maybe_enable_record (false)
    Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
    sleep (seconds)
    Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
    sleep (1) -- the butler writes the take's last buffers
    reportTrack ()
    save ()
    report ("recorded")
end

if action == "create" then
    create (arg[5], arg[6])
elseif action == "open" then
    open (tonumber (arg[5]), arg[6])
elseif action == "record" then
    record (tonumber (arg[5]))
else
    error ("unknown action " .. tostring (action))
end
Session:close ()
report ("closed")
