# libFuzzer targets for the WebSocket layer; included from fuzz/CMakeLists.txt.
add_executable(ws_frames_fuzz ${CMAKE_CURRENT_LIST_DIR}/ws_frames_fuzz.cpp)
target_compile_options(ws_frames_fuzz PRIVATE ${CORVANE_WARNINGS})
target_link_options(ws_frames_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(ws_frames_fuzz PRIVATE net)

add_executable(ws_header_fuzz ${CMAKE_CURRENT_LIST_DIR}/ws_header_fuzz.cpp)
target_compile_options(ws_header_fuzz PRIVATE ${CORVANE_WARNINGS})
target_link_options(ws_header_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(ws_header_fuzz PRIVATE net)
