# The byte builders of tests/support (header-only): every test folder that
# makes DER or TLS inputs links them, and so does the fuzz target's scripted
# server, which cuts its records with framing.h. Included from both trees;
# defined once.
if(NOT TARGET pagent_test_build)
  add_library(pagent_test_build INTERFACE)
  target_include_directories(pagent_test_build INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pagent_test_build INTERFACE pagent_bytes)
endif()
