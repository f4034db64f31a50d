# platform_wayland_protocol(<target> <xml>): generates the client header and the interface code of a Wayland
# protocol description with wayland-scanner at build time and adds them to <target>. The header is
# "<name>-client-protocol.h" (name: the XML file's name without ".xml"), found through the target's include path.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

function(platform_wayland_protocol target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
  set(header "${dir}/${name}-client-protocol.h")
  set(code "${dir}/${name}-protocol.c")
  add_custom_command(
    OUTPUT "${header}" "${code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${WAYLAND_SCANNER} client-header "${xml}" "${header}"
    COMMAND ${WAYLAND_SCANNER} private-code "${xml}" "${code}"
    DEPENDS "${xml}"
    COMMENT "wayland-scanner ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${code}")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
