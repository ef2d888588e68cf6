# Tests of the north tool, the examples and the installed tree; included
# from tools/CMakeLists.txt, where the tool is defined.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(NORTH_CLI_ENV NORTH_TOOL=$<TARGET_FILE:north_tool> NORTH_SOURCE_DIR=${PROJECT_SOURCE_DIR})
foreach(group Check Examples Help Store StoreLoad Watch Status Demo Hostile Inputs)
  string(TOLOWER ${group} name)
  add_test(NAME cli_${name}
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cli_test.py ${group}Test)
  set_tests_properties(cli_${name} PROPERTIES ENVIRONMENT "${NORTH_CLI_ENV}" TIMEOUT 120)
endforeach()

add_test(NAME cli_schema COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cli_schema_test.py)
set_tests_properties(cli_schema PROPERTIES ENVIRONMENT "${NORTH_CLI_ENV}" TIMEOUT 120)

add_test(NAME cli_install
         COMMAND ${PROJECT_SOURCE_DIR}/tests/cli_install.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(cli_install PROPERTIES TIMEOUT 300)

# The tool links the configuration objects statically beside libnorth.so
# and must export none of the library's names.
add_test(NAME tool_exports
         COMMAND ${PROJECT_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:north_tool>
                 ${PROJECT_SOURCE_DIR}/src/libnorth.map none)
