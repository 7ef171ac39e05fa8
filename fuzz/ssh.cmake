# libFuzzer targets for the SSH client; included from fuzz/CMakeLists.txt.
foreach(target ssh_packet_fuzz ssh_conn_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ssh)
endforeach()
target_sources(ssh_conn_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/ssh/fake_server.cpp)
# The in-memory pipe borrows GoogleTest's reporting header.
find_package(GTest REQUIRED CONFIG)
target_link_libraries(ssh_conn_fuzz PRIVATE GTest::gtest)
target_compile_definitions(ssh_conn_fuzz PRIVATE CORVANE_SERVICE_PATH="")
