# The Python diffusers back end: the private environment, the script table,
# the request and progress protocol and the child process.
qiro_test(NAME diffusers_test SOURCES tests/diffusers_test.cc LIBS qiro_core LABELS diffusers)
