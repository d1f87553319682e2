# quintara_install_manpage(<page>): the manual page <page> (quintara-cli.1, beside the calling
# CMakeLists.txt) compressed when building, as Debian ships pages (gzip -9n: no name or time
# stamp inside, so that the same page makes the same file), and installed in man<section>.
include(GNUInstallDirs)
find_program(QUINTARA_GZIP gzip REQUIRED)

function(quintara_install_manpage page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  if(NOT section)
    message(FATAL_ERROR "${page}: a manual page's name ends in its section")
  endif()
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${QUINTARA_GZIP} -DSOURCE=${source} -DOUTPUT=${compressed}
            -P ${PROJECT_SOURCE_DIR}/cmake/GzipFile.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/GzipFile.cmake
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  add_custom_target(manpage_${page} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
