add_library(pagent_probe ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
target_include_directories(pagent_probe PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(pagent_probe PUBLIC pagent_tls pagent_net)
