/*
 * Draws a recorded RunTrace as an image: the ring fill above and the clock correction in ppm
 * below, on a shared time axis. render gathers series from anchored samples, picks robust axis
 * ranges, then paints shading, grids, event markers, clipped series, user markers and legends in
 * that order, so later layers sit on top. Panel maps data values to pixels for one plot area, and
 * padded, niceStep and tickText size and label its axes. addMarker and setReferenceCorrection only
 * store extras for render to draw, and writePng encodes the result.
 */
#include "RunPlot.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvale
{

namespace
{
using Event = RunTrace::Event;

// Opaque ARGB colours shared by the panels and their legends.
const juce::Colour kBackground { 0xffffffff };
const juce::Colour kText { 0xff222222 };
const juce::Colour kAxis { 0xff555555 };
const juce::Colour kGrid { 0xffe4e4e4 };
const juce::Colour kRawFill { 0xffa9c8ee };
const juce::Colour kMeanFill { 0xff1f5fbf };
const juce::Colour kSetPoint { 0xffb3261e };
const juce::Colour kCorrection { 0xff2e7d32 };
const juce::Colour kUnderrun { 0xffd32f2f };
const juce::Colour kOverrun { 0xffef8f00 };
// Shading behind the span before the first anchored sample.
const juce::Colour kWaiting { 0xfff1f1f1 };
const juce::Colour kMarker { 0xff6a1b9a };
// Dashed horizontal line at the reference ppm set by setReferenceCorrection.
const juce::Colour kReference { 0xff8d6e63 };

// Width of the trailing window used by trailingMean.
constexpr double kMeanWindowSeconds = 1.0;

// Data-unit bounds of one axis; Panel divides by high - low, so the two must differ, which padded
// ensures.
struct Range
{
    double low = 0.0;
    double high = 1.0;
};

// Widens a span below minimumSpan around its centre, then pads both sides by fraction of the span.
// The negated test also catches a NaN span. Example: low = high = 100 with span 16 and fraction
// 0.08 gives 92..108, then a pad of 1.28 gives 90.72..109.28.
Range padded (double low, double high, double fraction, double minimumSpan)
{
    if (! (high - low >= minimumSpan))
    {
        const double centre = 0.5 * (low + high);
        low = centre - 0.5 * minimumSpan;
        high = centre + 0.5 * minimumSpan;
    }
    const double pad = (high - low) * fraction;
    return { low - pad, high + pad };
}

// A step of 1, 2 or 5 times a power of ten giving about the wanted number of ticks.
double niceStep (double span, int wantedTicks)
{
    // Needs span > 0, since log10 of zero or less has no finite value. Example: span 0.3 with 10
    // ticks gives raw 0.03 and magnitude 0.01; 0.01 and 0.02 are too small, so the step is 0.05.
    const double raw = span / wantedTicks;
    const double magnitude = std::pow (10.0, std::floor (std::log10 (raw)));
    for (double multiple : { 1.0, 2.0, 5.0 })
        if (multiple * magnitude >= raw)
            return multiple * magnitude;
    return 10.0 * magnitude;
}

juce::String tickText (double value, double step)
{
    // Enough decimals to tell adjacent ticks apart: a step of 0.05 gives ceil(1.30) = 2 and a step
    // of 0.2 gives 1, capped at 6.
    const int decimals =
        step >= 1.0 ? 0 : juce::jlimit (0, 6, static_cast<int> (std::ceil (-std::log10 (step))));
    // Tick values are summed step by step, so the zero tick can arrive as a tiny residue like
    // -1e-17; snapping it avoids a "-0.00" label.
    if (std::abs (value) < step * 1.0e-6)
        value = 0.0;
    return juce::String (value, decimals);
}

// Inter when the system has it (it is the plug-in's typeface); JUCE's default sans otherwise.
juce::Font plotFont (float height, bool bold = false)
{
    // The typeface list is searched once per process and cached in this static.
    static const bool haveInter = juce::Font::findAllTypefaceNames().contains ("Inter");
    const int style = bold ? juce::Font::bold : juce::Font::plain;
    return haveInter ? juce::Font ("Inter", height, style) : juce::Font (height, style);
}

struct Panel
{
    juce::Rectangle<float> area;
    Range x;
    Range y;

    // Linear map from the x range onto the panel's width.
    float toX (double v) const
    {
        return area.getX() + static_cast<float> ((v - x.low) / (x.high - x.low)) * area.getWidth();
    }

    float toY (double v) const
    {
        // Measured up from the bottom, because pixel y grows downward.
        return area.getBottom() - static_cast<float> ((v - y.low) / (y.high - y.low)) * area.getHeight();
    }

    void drawFrame (juce::Graphics& g, const juce::String& yLabel, bool withTimeLabels) const
    {
        g.setFont (plotFont (15.0f));
        const double yStep = niceStep (y.high - y.low, 6);
        // Ticks start at the first multiple of the step at or above low, so grid lines land on
        // round values.
        for (double v = std::ceil (y.low / yStep) * yStep; v <= y.high; v += yStep)
        {
            const float py = toY (v);
            g.setColour (kGrid);
            g.drawHorizontalLine (juce::roundToInt (py), area.getX(), area.getRight());
            g.setColour (kText);
            g.drawText (tickText (v, yStep),
                        juce::Rectangle<float> (area.getX() - 78.0f, py - 9.0f, 70.0f, 18.0f),
                        juce::Justification::centredRight);
        }

        const double xStep = niceStep (x.high - x.low, 10);
        // The small tolerance keeps a tick that falls exactly on high from being lost to rounding
        // in the repeated additions.
        for (double v = std::ceil (x.low / xStep) * xStep; v <= x.high + xStep * 1.0e-9; v += xStep)
        {
            const float px = toX (v);
            g.setColour (kGrid);
            g.drawVerticalLine (juce::roundToInt (px), area.getY(), area.getBottom());
            // Only the lower panel gets time labels, since both panels share one x range.
            if (withTimeLabels)
            {
                g.setColour (kText);
                g.drawText (tickText (v, xStep),
                            juce::Rectangle<float> (px - 35.0f, area.getBottom() + 6.0f, 70.0f, 18.0f),
                            juce::Justification::centredTop);
            }
        }

        g.setColour (kAxis);
        g.drawRect (area, 1.2f);

        // The quantity's name runs up the left side.
        juce::Graphics::ScopedSaveState saved (g);
        const auto centre = juce::Point<float> (area.getX() - 92.0f, area.getCentreY());
        g.addTransform (
            juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi, centre.x, centre.y));
        g.setColour (kText);
        g.setFont (plotFont (16.0f, true));
        g.drawText (yLabel, juce::Rectangle<float> (centre.x - 200.0f, centre.y - 11.0f, 400.0f, 22.0f),
                    juce::Justification::centred);
    }

    void drawSeries (juce::Graphics& g, const std::vector<juce::Point<double>>& points, juce::Colour colour,
                     float thickness, bool dashed = false) const
    {
        juce::Path path;
        bool started = false;
        for (const auto& p : points)
        {
            // Values are clamped to the y range, so points outside the axis are drawn along the
            // panel edge rather than off it.
            const juce::Point<float> q (toX (p.x), toY (juce::jlimit (y.low, y.high, p.y)));
            // The first point opens the path and each later one extends it; an empty series yields
            // an empty path.
            if (started)
                path.lineTo (q);
            else
                path.startNewSubPath (q);
            started = true;
        }
        g.setColour (colour);
        const juce::PathStrokeType stroke (thickness, juce::PathStrokeType::curved);
        if (dashed)
        {
            const float dashes[] = { 10.0f, 6.0f };
            juce::Path dashedPath;
            // A dashed stroke is turned into an outline path and filled, which the plain
            // strokePath call cannot do.
            stroke.createDashedStroke (dashedPath, path, dashes, 2);
            g.fillPath (dashedPath);
        }
        else
            g.strokePath (path, stroke);
    }

    void drawMarker (juce::Graphics& g, const Event& event) const
    {
        // The two underrun kinds are drawn in the underrun colour and the rest in the overrun
        // colour; the two transition kinds are dashed.
        const bool underrun =
            event.kind == Event::Kind::SteadyUnderrun || event.kind == Event::Kind::TransitionUnderrun;
        const bool transition =
            event.kind == Event::Kind::TransitionUnderrun || event.kind == Event::Kind::TransitionOverrun;
        const float px = toX (event.seconds);
        const juce::Line<float> line (px, area.getY(), px, area.getBottom());
        g.setColour ((underrun ? kUnderrun : kOverrun).withAlpha (0.85f));
        if (transition)
        {
            const float dashes[] = { 6.0f, 4.0f };
            g.drawDashedLine (line, dashes, 2, 1.6f);
        }
        else
            g.drawLine (line, 1.6f);
    }
};

struct LegendItem
{
    juce::String text;
    juce::Colour colour;
    bool dashed = false;
    float thickness = 2.5f;
};

void drawLegend (juce::Graphics& g, juce::Point<float> topLeft, const std::vector<LegendItem>& items)
{
    g.setFont (plotFont (14.0f));
    float x = topLeft.x;
    for (const auto& item : items)
    {
        // Each item is a 28 px swatch followed by its text 6 px further right.
        const juce::Line<float> swatch (x, topLeft.y + 9.0f, x + 28.0f, topLeft.y + 9.0f);
        g.setColour (item.colour);
        if (item.dashed)
        {
            const float dashes[] = { 6.0f, 4.0f };
            g.drawDashedLine (swatch, dashes, 2, item.thickness);
        }
        else
            g.drawLine (swatch, item.thickness);
        g.setColour (kText);
        // The text width is measured with the same font it is drawn in, so the next item starts 22
        // px after the text ends.
        const auto width = plotFont (14.0f).getStringWidthFloat (item.text) + 4.0f;
        g.drawText (item.text, juce::Rectangle<float> (x + 34.0f, topLeft.y, width, 18.0f),
                    juce::Justification::centredLeft);
        x += 34.0f + width + 22.0f;
    }
}

// The mean over the trailing window at each anchored sample.
std::vector<juce::Point<double>> trailingMean (const std::vector<RunTrace::Sample>& samples)
{
    std::vector<juce::Point<double>> points;
    double sum = 0.0;
    std::size_t first = 0, count = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        // An unanchored sample empties the window, so the mean never averages across a gap in
        // anchoring, and no point is emitted for it.
        if (! samples[i].anchored)
        {
            sum = 0.0;
            count = 0;
            first = i + 1;
            continue;
        }
        sum += samples[i].fillFrames;
        ++count;
        // Drops the oldest samples until the window spans at most kMeanWindowSeconds. first < i
        // keeps count at least 1, so the division is safe. Example: fills 10, 20, 30, 40 at 0,
        // 0.5, 1.0 and 1.5 s give a mean of 30 at 1.5 s once the first is dropped.
        while (first < i && samples[i].seconds - samples[first].seconds > kMeanWindowSeconds)
        {
            sum -= samples[first].fillFrames;
            --count;
            ++first;
        }
        points.push_back ({ samples[i].seconds, sum / static_cast<double> (count) });
    }
    return points;
}
} // namespace

RunPlot::RunPlot (const RunTrace& t, juce::String titleText, juce::String subtitleText)
    : trace (t), title (std::move (titleText)), subtitle (std::move (subtitleText))
{
}

void RunPlot::addMarker (double seconds, juce::String label)
{
    // Markers are drawn in insertion order as lines across both panels, each with its label at the
    // top of the fill panel.
    markers.push_back ({ seconds, std::move (label) });
}

void RunPlot::setReferenceCorrection (double ppm, juce::String label)
{
    // Also widens the ppm range so the reference line is always inside the panel.
    hasReference = true;
    referencePpm = ppm;
    referenceLabel = std::move (label);
}

juce::Image RunPlot::render (int width, int height) const
{
    // The RGB image is cleared and then filled with the white background.
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (kBackground);

    const auto& samples = trace.getSamples();
    const auto events = trace.findEvents();

    // Series and ranges.
    std::vector<juce::Point<double>> rawFill, setPoint, correction;
    // The bounds start inverted, so the first anchored sample sets both of them.
    double fillLow = std::numeric_limits<double>::max(), fillHigh = std::numeric_limits<double>::lowest();
    // Starting both ppm bounds at zero keeps zero inside the range, so the dashed zero line is
    // always visible.
    double ppmLow = 0.0, ppmHigh = 0.0;
    // -1 marks that no anchored sample has been seen yet.
    double firstAnchored = -1.0;
    for (const auto& s : samples)
    {
        if (! s.anchored)
            continue;
        if (firstAnchored < 0.0)
            firstAnchored = s.seconds;
        rawFill.push_back ({ s.seconds, s.fillFrames });
        correction.push_back ({ s.seconds, s.correctionPpm });
        // A set point of zero or less counts as none: it is left out of the series and of the
        // lower fill bound.
        if (s.setPointFrames > 0.0)
            setPoint.push_back ({ s.seconds, s.setPointFrames });
        fillLow =
            std::min ({ fillLow, s.fillFrames, s.setPointFrames > 0.0 ? s.setPointFrames : s.fillFrames });
        fillHigh = std::max ({ fillHigh, s.fillFrames, s.setPointFrames });
        ppmLow = std::min (ppmLow, s.correctionPpm);
        ppmHigh = std::max (ppmHigh, s.correctionPpm);
    }
    if (hasReference)
    {
        ppmLow = std::min (ppmLow, referencePpm);
        ppmHigh = std::max (ppmHigh, referencePpm);
    }
    const auto meanFill = trailingMean (samples);
    // With no anchored samples, padded widens this 0..1 range to the 16-frame minimum span.
    if (rawFill.empty())
    {
        fillLow = 0.0;
        fillHigh = 1.0;
    }
    else
    {
        // A single burst (a device that stalled and then delivered a backlog at once) would
        // squash the steady fill into a line: scale to the bulk and let the rare peaks clip at
        // the edge, where the markers still show them.
        std::vector<double> fills;
        for (const auto& p : rawFill)
            fills.push_back (p.y);
        std::sort (fills.begin(), fills.end());
        // Picks the element at index floor(q * (n - 1)). With 1000 fills, at(0.005) is index 4 and
        // at(0.995) is index 994.
        const auto at = [&fills] (double q) { return fills[static_cast<std::size_t> (q * (fills.size() - 1))]; };
        const double spread = at (0.995) - at (0.005);
        // The range reaches one spread past the bulk on each side but never beyond the real
        // extremes. Example: bulk 100..140 gives limits 60..180, so a burst to 5000 clips at the
        // edge.
        fillLow = std::max (fillLow, at (0.005) - spread);
        fillHigh = std::min (fillHigh, at (0.995) + spread);
        // Set points always stay in range, even outside the bulk of the fill.
        for (const auto& p : setPoint)
        {
            fillLow = std::min (fillLow, p.y);
            fillHigh = std::max (fillHigh, p.y);
        }
    }

    // A floor of 0.1 s keeps the x span positive for niceStep and the divisions in Panel.
    const double endSeconds = samples.empty() ? 1.0 : std::max (samples.back().seconds, 0.1);
    // A 130 px left margin leaves room for the 70 px tick labels and the rotated axis name.
    const float left = 130.0f, right = static_cast<float> (width) - 40.0f;
    const float top = 96.0f, bottom = static_cast<float> (height) - 64.0f;
    const float gap = 70.0f;
    // The fill panel takes 60% of the height left after the gap. Example: height 900 gives (836 -
    // 96 - 70) * 0.6 = 402 px.
    const float fillHeight = (bottom - top - gap) * 0.6f;

    // The plot area starts 26 px below its slot, leaving room for the legend drawn 24 px above it.
    Panel fillPanel { { left, top + 26.0f, right - left, fillHeight - 26.0f },
                      { 0.0, endSeconds },
                      padded (fillLow, fillHigh, 0.08, 16.0) };
    Panel ppmPanel { { left, top + fillHeight + gap, right - left, bottom - (top + fillHeight + gap) },
                     { 0.0, endSeconds },
                     padded (ppmLow, ppmHigh, 0.12, 20.0) };

    // Title.
    g.setColour (kText);
    g.setFont (plotFont (24.0f, true));
    g.drawText (title, juce::Rectangle<float> (left, 14.0f, right - left, 30.0f),
                juce::Justification::centredLeft);
    g.setFont (plotFont (16.0f));
    g.drawText (subtitle, juce::Rectangle<float> (left, 46.0f, right - left, 22.0f),
                juce::Justification::centredLeft);

    // Before the first anchor the bridge has nothing to hold.
    const double waitingUntil = firstAnchored >= 0.0 ? firstAnchored : endSeconds;
    for (const auto* panel : { &fillPanel, &ppmPanel })
    {
        const auto shaded = panel->area.withRight (panel->toX (waitingUntil));
        g.setColour (kWaiting);
        g.fillRect (shaded);
    }

    // The frames are drawn after the shading, so the grid lines lie on top of it.
    fillPanel.drawFrame (g, "ring fill (frames)", false);
    ppmPanel.drawFrame (g, "clock correction (ppm)", true);

    // The label appears only when the waiting span covers more than 4% of the run, so the text has
    // room.
    if (waitingUntil > endSeconds * 0.04)
    {
        g.setColour (kAxis);
        g.setFont (plotFont (13.0f));
        const auto label = fillPanel.area.withRight (fillPanel.toX (waitingUntil)).reduced (4.0f);
        g.drawFittedText ("before the first anchor", label.toNearestInt(), juce::Justification::centred, 3);
    }

    // Event markers are drawn before the series, so the curves lie over them.
    for (const auto& event : events)
    {
        fillPanel.drawMarker (g, event);
        ppmPanel.drawMarker (g, event);
    }

    {
        juce::Graphics::ScopedSaveState clip (g);
        // The clip keeps thick or dashed strokes at the clamped edge inside the panel; the scope
        // ends the clip.
        g.reduceClipRegion (fillPanel.area.toNearestInt());
        fillPanel.drawSeries (g, rawFill, kRawFill, 1.0f);
        fillPanel.drawSeries (g, meanFill, kMeanFill, 2.5f);
        fillPanel.drawSeries (g, setPoint, kSetPoint, 2.2f, true);
    }
    {
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (ppmPanel.area.toNearestInt());
        g.setColour (kAxis);
        const float dashes[] = { 3.0f, 3.0f };
        g.drawDashedLine (
            { ppmPanel.area.getX(), ppmPanel.toY (0.0), ppmPanel.area.getRight(), ppmPanel.toY (0.0) }, dashes,
            2, 1.0f);
        if (hasReference)
        {
            const float referenceDashes[] = { 10.0f, 6.0f };
            g.setColour (kReference);
            g.drawDashedLine ({ ppmPanel.area.getX(), ppmPanel.toY (referencePpm), ppmPanel.area.getRight(),
                                ppmPanel.toY (referencePpm) },
                              referenceDashes, 2, 1.8f);
        }
        ppmPanel.drawSeries (g, correction, kCorrection, 2.2f);
    }

    for (const auto& marker : markers)
    {
        for (const auto* panel : { &fillPanel, &ppmPanel })
        {
            const float px = panel->toX (marker.seconds);
            g.setColour (kMarker);
            g.drawLine (px, panel->area.getY(), px, panel->area.getBottom(), 2.0f);
        }
        g.setFont (plotFont (14.0f, true));
        const float px = fillPanel.toX (marker.seconds);
        // A marker line in the right half gets its label to its left, so the 300 px box stays
        // inside the image.
        const bool leftOfLine = px > fillPanel.area.getCentreX();
        const auto labelArea = leftOfLine ? juce::Rectangle<float> (px - 306.0f, fillPanel.area.getY() + 4.0f, 300.0f, 18.0f)
                                          : juce::Rectangle<float> (px + 6.0f, fillPanel.area.getY() + 4.0f, 300.0f, 18.0f);
        g.drawText (marker.label, labelArea,
                    leftOfLine ? juce::Justification::centredRight : juce::Justification::centredLeft);
    }

    // Legends above each panel.
    drawLegend (g, { left, fillPanel.area.getY() - 24.0f },
                { { "fill found by each host block", kRawFill, false, 2.0f },
                  { "fill, 1 s mean", kMeanFill },
                  { "set point the clock holds", kSetPoint, true },
                  { "underrun", kUnderrun, false, 1.6f },
                  { "overrun", kOverrun, false, 1.6f },
                  { "dashed: while a transition was open", kAxis, true, 1.6f } });
    std::vector<LegendItem> ppmLegend { { "correction of the resampling ratio against the nominal rates", kCorrection } };
    if (hasReference)
        ppmLegend.push_back ({ referenceLabel, kReference, true, 1.8f });
    drawLegend (g, { left, ppmPanel.area.getY() - 24.0f }, ppmLegend);

    g.setColour (kText);
    g.setFont (plotFont (16.0f, true));
    g.drawText ("time since the host's first block (s)",
                juce::Rectangle<float> (left, ppmPanel.area.getBottom() + 28.0f, right - left, 22.0f),
                juce::Justification::centred);

    // Without samples, the frames still appear, with this notice centred in the fill panel.
    if (samples.empty())
    {
        g.setFont (plotFont (20.0f));
        g.drawText ("no samples were recorded", fillPanel.area, juce::Justification::centred);
    }
    return image;
}

juce::Result RunPlot::writePng (const juce::File& file, int width, int height) const
{
    // The image is rendered before any file is touched, so a failure leaves nothing half-written
    // by this function.
    const auto image = render (width, height);
    if (! file.getParentDirectory().createDirectory())
        return juce::Result::fail ("Cannot create the folder " + file.getParentDirectory().getFullPathName() + ".");
    // The old file is deleted first because FileOutputStream appends to an existing file.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    if (stream.failedToOpen())
        return juce::Result::fail ("Cannot write " + file.getFullPathName() + ": " + stream.getStatus().getErrorMessage());
    juce::PNGImageFormat png;
    if (! png.writeImageToStream (image, stream))
        return juce::Result::fail ("Cannot encode the plot as PNG.");
    stream.flush();
    return juce::Result::ok();
}

} // namespace corvale
