# tessera_require_listed(WHAT LISTED PATTERN...)
# Sources are listed by hand, one line each; this stops the configure step when
# a file matching PATTERN (relative to the calling directory) is on disk but in
# no list, so a new file cannot be left out of the build (or a new test out of
# the run) without anyone noticing.
function(tessera_require_listed what listed)
  set(known "")
  foreach(file IN LISTS listed)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND known "${file}")
  endforeach()
  set(patterns "")
  foreach(pattern IN LISTS ARGN)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
  endforeach()
  file(GLOB_RECURSE on_disk CONFIGURE_DEPENDS ${patterns})
  set(missing "")
  foreach(file IN LISTS on_disk)
    if(NOT file IN_LIST known)
      file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${file}")
      list(APPEND missing "${shown}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "Files not listed in ${what}:\n  ${missing}")
  endif()
endfunction()

# tessera_add_missing_test(NAME REASON)
# A test that cannot be registered here (a tool it needs is missing) is
# registered anyway, as a test that fails with REASON: the run shows what was
# not checked instead of passing without it.
function(tessera_add_missing_test name reason)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DREASON=${reason}" -P ${PROJECT_SOURCE_DIR}/cmake/missing_test.cmake)
endfunction()
