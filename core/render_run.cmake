# The render-run module: the bookkeeping every render back end shares (record
# writes, cancel check, reports, previews, output files).
qiro_test(NAME render_run_test SOURCES tests/render_run_test.cc LIBS qiro_core LABELS queue pipeline)
