# zu_embed_assets(<target> FUNCTION <c++ name> BASE <folder> FILES <relative paths...> [ICON <png>])
# Compresses each file with the brotli CLI, then generates a source that embeds
# the compressed bytes under the key "/<relative path>" and the CSP hashes of the
# decoded scripts, and adds it to <target>. The generated header-less function
# `zu::webview::AssetSet <FUNCTION>()` (and `<FUNCTION>_icon()` with ICON) is
# declared by its users.
include_guard(GLOBAL)
set(ZU_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(ZU_BROTLI brotli REQUIRED)
pkg_check_modules(ZU_EMBED_DEPS REQUIRED IMPORTED_TARGET libbrotlidec gdk-pixbuf-2.0)

if(NOT TARGET zu_embed_gen)
  add_executable(zu_embed_gen ${ZU_EMBED_DIR}/embed_gen.cpp)
  target_link_libraries(zu_embed_gen PRIVATE zu_common PkgConfig::ZU_EMBED_DEPS)
endif()

function(zu_embed_assets target)
  cmake_parse_arguments(E "" "FUNCTION;BASE;ICON" "FILES" ${ARGN})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/embed/${E_FUNCTION})
  set(compressed)
  set(pairs)
  foreach(f ${E_FILES})
    set(src ${E_BASE}/${f})
    set(br ${work}/files/${f}.br)
    get_filename_component(brdir ${br} DIRECTORY)
    add_custom_command(OUTPUT ${br}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${brdir}
      COMMAND ${ZU_BROTLI} -q 11 -f -o ${br} ${src}
      DEPENDS ${src}
      COMMENT "brotli ${f}" VERBATIM)
    list(APPEND compressed ${br})
    list(APPEND pairs /${f}=${br})
  endforeach()
  set(icon_args)
  set(icon_dep)
  if(E_ICON)
    set(icon_args --icon ${E_ICON})
    set(icon_dep ${E_ICON})
  endif()
  set(out ${work}/${E_FUNCTION}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND zu_embed_gen --out ${out} --function ${E_FUNCTION} ${icon_args} ${pairs}
    DEPENDS zu_embed_gen ${compressed} ${icon_dep}
    COMMENT "embedding assets for ${E_FUNCTION}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
