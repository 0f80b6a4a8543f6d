# The interface: installed from its lock file, built with Vite into web/dist,
# and embedded into the executable (scripts/embed_assets.py).
set(WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(WEB_DIST ${WEB_DIR}/dist)
set(WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
find_program(NPM_PROGRAM npm)
find_program(PYTHON_PROGRAM NAMES python3 REQUIRED)
option(MORVANE_WEB "Build and embed the web interface" ON)

if(MORVANE_WEB AND NPM_PROGRAM AND EXISTS ${WEB_DIR}/package.json)
  file(GLOB_RECURSE WEB_SOURCES CONFIGURE_DEPENDS
       ${WEB_DIR}/src/* ${WEB_DIR}/public/* ${WEB_DIR}/scripts/*)
  set(WEB_CONFIG ${WEB_DIR}/index.html ${WEB_DIR}/package.json ${WEB_DIR}/vite.config.ts
                 ${WEB_DIR}/tsconfig.json)
  add_custom_command(
    OUTPUT ${WEB_DIR}/node_modules/.package-lock.json
    COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_DIR}
    DEPENDS ${WEB_DIR}/package-lock.json
    COMMENT "Installing the interface's packages")
  # The interface's command module comes from the core's command table.
  set(WEB_COMMANDS_TS ${WEB_DIR}/src/generated/commands.ts)
  add_custom_command(
    OUTPUT ${WEB_COMMANDS_TS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WEB_DIR}/src/generated
    COMMAND morvane_command_schema ${WEB_COMMANDS_TS}
    DEPENDS morvane_command_schema
    COMMENT "Writing the interface's command module")
  add_custom_target(morvane_web_commands DEPENDS ${WEB_COMMANDS_TS})
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/web-dist.stamp
    COMMAND ${NPM_PROGRAM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-dist.stamp
    WORKING_DIRECTORY ${WEB_DIR}
    DEPENDS ${WEB_SOURCES} ${WEB_CONFIG} ${WEB_COMMANDS_TS} ${WEB_DIR}/node_modules/.package-lock.json
    COMMENT "Building the interface")
  set(WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)
  set(WEB_EMBED_DIR ${WEB_DIST})
else()
  set(WEB_STAMP "")
  # A folder that does not exist embeds nothing (an empty argument would be dropped).
  set(WEB_EMBED_DIR ${CMAKE_BINARY_DIR}/no-interface)
endif()

add_custom_command(
  OUTPUT ${WEB_ASSETS_CPP}
  COMMAND ${PYTHON_PROGRAM} ${PROJECT_SOURCE_DIR}/scripts/embed_assets.py "${WEB_EMBED_DIR}" ${WEB_ASSETS_CPP}
  DEPENDS ${WEB_STAMP} ${PROJECT_SOURCE_DIR}/scripts/embed_assets.py
  COMMENT "Embedding the interface")
