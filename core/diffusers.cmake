# The Python diffusers back end: the private environment, the script table,
# the request and progress protocol and the child process.
qiro_test(NAME diffusers_test SOURCES tests/diffusers_test.cc LIBS qiro_core LABELS diffusers)
qiro_test(NAME diffusers_child_test SOURCES tests/diffusers_child_test.cc LIBS qiro_core LABELS diffusers)
if(TARGET diffusers_child_test)
  target_compile_definitions(diffusers_child_test PRIVATE QIRO_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
endif()
