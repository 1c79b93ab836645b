# The layers of the core, bottom to top. Each is one static library that links only the layer
# below it (and so every layer further down); a source may include headers of its own layer and
# of the layers below, never of one above. check_layers.cmake enforces the include direction at
# build time, the link lines enforce it for the symbols.
set(ZERUN_LAYERS ground tools config system manager setup service cli)
get_filename_component(ZERUN_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

# The layer a path below src/ belongs to ("tools/files/io.hpp" -> tools). Paths outside every
# layer give an empty result.
function(zerun_layer_of rel out)
  if(rel MATCHES "^system/setup(/|$)")
    set(layer setup)
  elseif(rel MATCHES "^(tools|config|system|manager|service|cli)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^(error|log|runtime)(\\.[a-z]+|/.*)$")
    set(layer ground)
  else()
    set(layer "")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# The highest layer any of the files includes a header of (ground when none).
function(zerun_highest_layer_included out)
  set(best 0)
  foreach(f ${ARGN})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      if(NOT line MATCHES "include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      if(EXISTS ${ZERUN_SOURCE_ROOT}/${name}) # a header of the core, not a test helper
        zerun_layer_of("${name}" layer)
        if(layer)
          list(FIND ZERUN_LAYERS ${layer} index)
          if(index GREATER best)
            set(best ${index})
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
  list(GET ZERUN_LAYERS ${best} layer)
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# Links a target that is not part of the core (a test, a benchmark, a fuzz target) with the
# layer library its sources need.
function(zerun_link_needed_layer target)
  zerun_highest_layer_included(layer ${ARGN})
  target_link_libraries(${target} PRIVATE zerun_${layer})
endfunction()
