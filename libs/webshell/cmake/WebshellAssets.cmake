# webshell_embed_assets(TARGET <name>
#                       [DIRS <folder> ...]
#                       [MAP <source>=<dest> ...]
#                       [EXCLUDE <pattern> ...]
#                       [DEPENDS <target-or-file> ...])
#
# Makes the static library <name> holding every file of the given folders, Brotli-compressed, as a
# webshell::AssetTable, and the header "<name>.hpp" declaring `const webshell::AssetTable& <name>();`
# (with "-" in <name> written as "_").
#   DIRS     folders whose files are served at their paths inside the folder ("ui/app.js" -> "/app.js")
#   MAP      a folder or a single file served under <dest> ("ui/shared=/shared", "x/LICENSE=/vendor/LICENSE")
#   EXCLUDE  destination paths left out, shell wildcards where "*" crosses "/" ("/shared/i18n/*")
#   DEPENDS  targets or files that produce inputs, for sources generated at build time
# Sources are read when the table is built, so files generated into a mapped folder are included. A later
# source replaces an earlier one at the same path (DIRS in order, then MAP in order): a merge step can map its
# output over the files it merged.
function(webshell_embed_assets)
  cmake_parse_arguments(E "" "TARGET" "DIRS;MAP;EXCLUDE;DEPENDS" ${ARGN})
  if(NOT E_TARGET)
    message(FATAL_ERROR "webshell_embed_assets: TARGET is required")
  endif()
  string(MAKE_C_IDENTIFIER ${E_TARGET} symbol)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET})
  set(cpp ${out_dir}/${E_TARGET}.cpp)
  set(hpp ${out_dir}/include/${E_TARGET}.hpp)

  set(args --name ${symbol} --cpp ${cpp} --hpp ${hpp} --depfile ${out_dir}/${E_TARGET}.d)
  set(inputs)
  foreach(dir IN LISTS E_DIRS)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND args --source "${dir}=/")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*)
    list(APPEND inputs ${found})
  endforeach()
  foreach(entry IN LISTS E_MAP)
    if(NOT entry MATCHES "^([^=]+)=(/.*)$")
      message(FATAL_ERROR "webshell_embed_assets: MAP entry '${entry}' is not <source>=/<dest>")
    endif()
    get_filename_component(src ${CMAKE_MATCH_1} ABSOLUTE)
    list(APPEND args --source "${src}=${CMAKE_MATCH_2}")
    if(IS_DIRECTORY ${src})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${src}/*)
      list(APPEND inputs ${found})
    elseif(EXISTS ${src})
      list(APPEND inputs ${src})
    endif()
  endforeach()
  foreach(pattern IN LISTS E_EXCLUDE)
    list(APPEND args --exclude "${pattern}")
  endforeach()
  get_property(scripts GLOBAL PROPERTY WEBSHELL_INJECTED_SCRIPTS)
  foreach(script IN LISTS scripts)
    list(APPEND args --script ${script})
    list(APPEND inputs ${script})
  endforeach()

  add_custom_command(
    OUTPUT ${cpp} ${hpp}
    COMMAND embed-assets ${args}
    DEPENDS embed-assets ${inputs} ${E_DEPENDS}
    DEPFILE ${out_dir}/${E_TARGET}.d
    COMMENT "Embedding assets into ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${cpp} ${hpp})
  target_include_directories(${E_TARGET} PUBLIC ${out_dir}/include)
  target_link_libraries(${E_TARGET} PUBLIC webshell)
endfunction()
