# platform_wayland_server_header(<target> <xml>): the server header of a Wayland protocol description, for the
# compositor stand-ins of the tests. The interface code comes from the platform library, which generates it for
# its clients.
function(platform_wayland_server_header target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-server-protocols")
  set(header "${dir}/${name}-server-protocol.h")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${WAYLAND_SCANNER} server-header "${xml}" "${header}"
    DEPENDS "${xml}"
    COMMENT "wayland-scanner server ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
