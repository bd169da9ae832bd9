# Compiles through ccache when it is installed, so that a rebuild, another
# build folder or a fresh clone anywhere on the machine reuses what was
# compiled before. The cache is ccache's own per-user folder (~/.cache/ccache
# unless CCACHE_DIR or a ccache.conf says otherwise), shared by every clone.
#
# Paths under the clone's root reach the compiler relative to the build
# folder, and the working folder is not hashed, so two clones in different
# places produce the same cache keys. The sloppiness lets precompiled headers
# be cached. Everything is passed to ccache here, so nothing needs setting by
# hand on a new machine.
option(QIRO_CCACHE "Compile through ccache when it is installed" ON)

if(QIRO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(QIRO_CCACHE_PROGRAM ccache)
  if(QIRO_CCACHE_PROGRAM)
    set(qiro_ccache ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${QIRO_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${qiro_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${qiro_ccache})
  endif()
endif()
