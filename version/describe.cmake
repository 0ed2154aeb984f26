# SPDX-License-Identifier: MIT
# Writes the version source: the project's version, followed by `git describe` when the
# sources are a git checkout of their own. A tarball, a checkout without tags or a folder
# inside some other repository (a packaging tree, say) still builds, with the plain version.
# Run as a script: cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DTEMPLATE=... -DOUTPUT=...
set(RAVEK_VERSION_TEXT "${PROJECT_VERSION}")

find_program(GIT_COMMAND git)
if(GIT_COMMAND)
  execute_process(COMMAND "${GIT_COMMAND}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(NOT failed AND top)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND "${GIT_COMMAND}" -C "${SOURCE_DIR}" describe --tags --always --dirty
                    OUTPUT_VARIABLE described RESULT_VARIABLE failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A build of the release tag itself says only the version.
    if(NOT failed AND described AND NOT described STREQUAL "v${PROJECT_VERSION}"
       AND NOT described STREQUAL "${PROJECT_VERSION}")
      set(RAVEK_VERSION_TEXT "${PROJECT_VERSION} (git ${described})")
    endif()
  endif()
endif()

# configure_file leaves the file alone when the text is unchanged: nothing is rebuilt then.
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
