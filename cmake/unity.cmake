# Unity builds for the trees that only compile to check (CI's sanitizer and clang trees;
# VELMOR_UNITY=ON): a target's sources compile in batches of a few files each, one
# translation unit per batch, so the headers every file includes (GoogleTest, nlohmann/json, the
# library's own) are parsed, instantiated and optimised once per batch instead of once per file.
# The trees people edit in (build/, scripts/build's default) stay one file per unit: a change
# recompiles one file, and a file that forgets an include fails there.
#
# Only the files listed in unity_sources.txt join a batch, in that order, each batch holding the
# listed files of one target. A file added since compiles on its own, so a helper it names like
# another file's (anonymous namespaces are one namespace within a batch) never breaks a build it
# joins; listing it, once its target compiles with it, lets it share a batch. The list leaves out
# one file of each pair that defines the same file-local name, and a file that several targets of
# one folder share (tsan_suppressions.cpp): its batch is a property of the folder, not the target.
option(VELMOR_UNITY "Compile the listed sources in batches (unity builds)" OFF)
set(VELMOR_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_sources.txt VELMOR_UNITY_SOURCES REGEX "^[^#]")

# Batches the sources of <target> that unity_sources.txt lists (paths from the source tree's root).
function(velmor_unity target)
  if(NOT VELMOR_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batched "")
  foreach(listed ${VELMOR_UNITY_SOURCES})
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(path STREQUAL "${CMAKE_SOURCE_DIR}/${listed}")
        list(APPEND batched ${src})
      endif()
    endforeach()
  endforeach()
  set(i 0)
  foreach(src ${batched})
    math(EXPR group "${i} / ${VELMOR_UNITY_BATCH}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${group})
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Within a batch every file but the batch's own is an included one, for which GCC takes a type of
  # an anonymous namespace in a class of the file for one in a header's class; the one-file trees
  # still give that warning where it means something.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
