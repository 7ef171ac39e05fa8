# The SSH client beside OpenSSH's "ssh -L" (through a throwaway sshd) and beside Go's client
# (against the Go service double): throughput, CPU per GiB, round trip, memory per channel.
# Prints figures; never run by ctest.
set(CORVANE_GOCLIENT ${CMAKE_CURRENT_BINARY_DIR}/corvane-goclient)
corvane_go_binary(corvane_goclient bench/goclient ${CORVANE_GOCLIENT} "Building Go's SSH client for the benchmark")

add_executable(ssh_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_bench.cpp)
target_compile_options(ssh_bench PRIVATE ${CORVANE_WARNINGS})
target_include_directories(ssh_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ssh_bench PRIVATE ssh net)
target_compile_definitions(ssh_bench PRIVATE
                           CORVANE_SERVICE_PATH="${CMAKE_BINARY_DIR}/tests/service/corvane-service"
                           CORVANE_GOCLIENT_PATH="${CORVANE_GOCLIENT}")
add_dependencies(ssh_bench corvane_goclient)
if(TARGET corvane_service)
  add_dependencies(ssh_bench corvane_service)
endif()
