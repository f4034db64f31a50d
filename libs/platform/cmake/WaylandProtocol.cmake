# platform_wayland_protocol(<target> <xml>): generates the client code of the Wayland protocol described by
# <xml> with wayland-scanner at build time and adds it to <target>: the header "<name>-client-protocol.h" (on the
# target's include path) and its private glue code, where <name> is the XML file's name without ".xml".
# A relative <xml> is taken from the calling folder.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

function(platform_wayland_protocol target xml)
  get_filename_component(xml_path "${xml}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(name "${xml_path}" NAME_WE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
  set(header "${out_dir}/${name}-client-protocol.h")
  set(code "${out_dir}/${name}-protocol.c")
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${WAYLAND_SCANNER}" client-header "${xml_path}" "${header}"
    DEPENDS "${xml_path}"
    COMMENT "wayland-scanner client-header ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${code}"
    COMMAND "${WAYLAND_SCANNER}" private-code "${xml_path}" "${code}"
    DEPENDS "${xml_path}"
    COMMENT "wayland-scanner private-code ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${code}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
