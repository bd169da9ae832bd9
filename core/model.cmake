# Model utilities: schedulers and samplers, latent statistics, previews,
# images as tensors, output file names and the render record inside PNG and
# MP4 files. Schedule and sampler arithmetic must reproduce bit for bit.
file(GLOB_RECURSE qiro_core_exact_sources CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/src/models/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tensor/*.cc)
set_source_files_properties(${qiro_core_exact_sources} TARGET_DIRECTORY qiro_core
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")

qiro_test(NAME schedule_test SOURCES tests/schedule_test.cc LIBS qiro_core LABELS model)
