# The browser viewer (viewer/): npm ci when the lock file changes, the Vite
# build when its sources change, into ${CMAKE_BINARY_DIR}/viewer-dist. The
# HTTP front end embeds that directory into the program; it reads
#
#   KAVEX_VIEWER_DIST          the output directory
#   KAVEX_VIEWER_DIST_STAMP    a file touched after every successful build
#   KAVEX_VIEWER_DIST_TARGET   the target that builds it
#
# and embeds a placeholder when they are not set (no node or npm here).
# The viewer's unit tests (Vitest) and its browser tests (Chromium against the
# real program) are registered with CTest under the label "viewer".

find_program(KAVEX_NODE node)
find_program(KAVEX_NPM npm)
if(NOT KAVEX_NODE OR NOT KAVEX_NPM)
  message(WARNING "node or npm not found: the program embeds a placeholder instead of the viewer "
                  "(scripts/install-deps.sh installs them)")
  return()
endif()

set(kavex_viewer_src ${CMAKE_SOURCE_DIR}/viewer)
set(KAVEX_VIEWER_DIST ${CMAKE_BINARY_DIR}/viewer-dist)
set(KAVEX_VIEWER_DIST_STAMP ${CMAKE_BINARY_DIR}/viewer-dist.stamp)
set(KAVEX_VIEWER_DIST_TARGET kavex_viewer)

# npm ci rewrites node_modules/.package-lock.json: its age tells whether the
# installed packages follow the lock file (and a deleted node_modules is
# installed again).
set(kavex_viewer_installed ${kavex_viewer_src}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${kavex_viewer_installed}
  COMMAND ${KAVEX_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${kavex_viewer_installed}
  DEPENDS ${kavex_viewer_src}/package-lock.json ${kavex_viewer_src}/package.json
  WORKING_DIRECTORY ${kavex_viewer_src}
  COMMENT "viewer: npm ci"
  USES_TERMINAL)

file(GLOB_RECURSE kavex_viewer_sources CONFIGURE_DEPENDS
  ${kavex_viewer_src}/src/*
  ${kavex_viewer_src}/public/*)
add_custom_command(
  OUTPUT ${KAVEX_VIEWER_DIST_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env KAVEX_VIEWER_OUT=${KAVEX_VIEWER_DIST} ${KAVEX_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVEX_VIEWER_DIST_STAMP}
  DEPENDS ${kavex_viewer_sources} ${kavex_viewer_installed}
          ${kavex_viewer_src}/vite.config.ts ${kavex_viewer_src}/tsconfig.json
  WORKING_DIRECTORY ${kavex_viewer_src}
  COMMENT "viewer: vite build into ${KAVEX_VIEWER_DIST}"
  USES_TERMINAL)
add_custom_target(${KAVEX_VIEWER_DIST_TARGET} ALL DEPENDS ${KAVEX_VIEWER_DIST_STAMP})

add_test(NAME viewer_unit COMMAND ${KAVEX_NPM} test --silent WORKING_DIRECTORY ${kavex_viewer_src})
set_tests_properties(viewer_unit PROPERTIES LABELS "unit;viewer" TIMEOUT 300)

# Browser tests: Debian's chromium driven by playwright-core against the real
# program and 22 example bots. Screenshots go to viewer-artifacts/.
find_program(KAVEX_CHROMIUM NAMES chromium PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KAVEX_CHROMIUM)
  find_program(KAVEX_CHROMIUM chromium)
endif()
set(KAVEX_VIEWER_ARTIFACTS ${CMAKE_BINARY_DIR}/viewer-artifacts)
function(kavex_viewer_browser_test name script)
  if(NOT KAVEX_CHROMIUM)
    message(WARNING "chromium not found: the viewer's browser test ${name} is not registered")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${KAVEX_NODE} ${kavex_viewer_src}/e2e/${script}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS "e2e;viewer" TIMEOUT 600
    ENVIRONMENT "KAVEX_BINARY=$<TARGET_FILE:kavex>;KAVEX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};KAVEX_CHROMIUM=${KAVEX_CHROMIUM};KAVEX_ARTIFACTS=${KAVEX_VIEWER_ARTIFACTS}")
endfunction()

kavex_viewer_browser_test(viewer_match_e2e match.e2e.mjs)
kavex_viewer_browser_test(viewer_dev_e2e dev.e2e.mjs)
kavex_viewer_browser_test(viewer_reconnect_e2e reconnect.e2e.mjs)
kavex_viewer_browser_test(viewer_replay_e2e replay.e2e.mjs)
