# corvane_go_binary(<target> <package dir> <output> <comment>): a Go program of this
# repository, built offline in GOPATH mode from Debian's Go packages and our own shared
# packages under tests/gopath.
find_program(GO_EXECUTABLE go REQUIRED)
file(GLOB_RECURSE CORVANE_GO_SHARED CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/gopath/src/*.go)
# The go command's environment, for builds and for `go test` alike. The Go programs run on the
# build machine, also in a cross build: a GOOS, GOARCH or C compiler meant for the target is dropped.
set(CORVANE_GO_ENV --unset=GOOS --unset=GOARCH --unset=CC --unset=CXX GO111MODULE=off GOPATH=${PROJECT_SOURCE_DIR}/tests/gopath:/usr/share/gocode
    GOCACHE=${CMAKE_BINARY_DIR}/gocache)
function(corvane_go_binary target dir output comment)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.go)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env ${CORVANE_GO_ENV} ${GO_EXECUTABLE} build -o ${output} ./${dir}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${sources} ${CORVANE_GO_SHARED}
    COMMENT "${comment}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
