# The child program of the runner and single-instance tests, beside the suite.
add_executable(taruss_win_helper ${CMAKE_CURRENT_LIST_DIR}/helper/helper.cpp)
target_link_libraries(taruss_win_helper PRIVATE taruss_platform)
add_dependencies(${target} taruss_win_helper)
# wmain: the arguments in UTF-16, as Windows hands them over.
target_link_options(taruss_win_helper PRIVATE -municode)
