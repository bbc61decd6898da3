# JUCE 7.0.5 writes an LV2 description (manifest.ttl, dsp.ttl, ui.ttl) that sord_validate,
# checking it against the LV2 schemas, refuses in a few places, and that strict hosts may read
# differently. Run after JUCE's helper has written it, on the bundle: -D BUNDLE=<folder>.
#  - The plug-in is also a doap:Project: the doap:maintainer and doap:release JUCE gives it
#    apply to projects.
#  - Parameters lose lv2:portProperty, which only ports may carry; the bypass parameter's scale
#    points still say Off and On, and the bypass port (lv2:enabled) keeps lv2:toggled.
#  - The UI declares ui:noUserResize as a feature, not as extension data, and opts:interface
#    as extension data alone, which is what each of them is.
#  - The maintainer's e-mail address is a mailto: IRI; written bare, it reads as a file in the
#    bundle.
#  - The one program preset goes: the plug-in has no programs, so it is an unnamed preset that
#    restores nothing, and its state property is defined nowhere.
# Each rewrite must find what it rewrites: a JUCE that writes something else fails the build
# here rather than shipping a description nobody checked.
cmake_minimum_required(VERSION 3.22)
if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}")
    message(FATAL_ERROR "No LV2 bundle at '${BUNDLE}'")
endif()

# Replaces what `pattern` matches in the text of `file` (read, then written back by
# write_back), failing when it matches nothing.
function(fix file pattern replacement)
    if(NOT DEFINED text_${file})
        file(READ "${BUNDLE}/${file}" text_${file})
    endif()
    string(REGEX MATCH "${pattern}" found "${text_${file}}")
    if(found STREQUAL "")
        message(FATAL_ERROR "${file}: JUCE no longer writes what this fixes: ${pattern}")
    endif()
    string(REGEX REPLACE "${pattern}" "${replacement}" fixed "${text_${file}}")
    set(text_${file} "${fixed}" PARENT_SCOPE)
endfunction()

fix(dsp.ttl "\n\ta lv2:Plugin ;\n" "\n\ta lv2:Plugin , doap:Project ;\n")
fix(dsp.ttl "\n\tlv2:portProperty lv2:enumeration[^\n]*" "")
fix(dsp.ttl "foaf:mbox <([^:>]+@[^>]+)>" "foaf:mbox <mailto:\\1>")
fix(ui.ttl "\t\tui:noUserResize ,\n" "")
fix(ui.ttl "\t\topts:interface ,\n\t\topts:options ;" "\t\tui:noUserResize ,\n\t\topts:options ;")
fix(manifest.ttl "\n<[^>\n]*:preset[0-9]+>\n\ta pset:Preset ;\n[^\n]*\n[^\n]*\n\tstate:state [^\n]* \\.\n" "")

foreach(file dsp.ttl ui.ttl manifest.ttl)
    file(WRITE "${BUNDLE}/${file}" "${text_${file}}")
endforeach()
