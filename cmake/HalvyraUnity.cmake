# Unity builds: a target's sources are compiled in batches, one translation unit a batch, so
# that the Qt and standard headers are parsed, and their inline code compiled, once a batch
# instead of once a file (most of a clean build's time). cmake/unity_groups.py fills the
# batches folder by folder (a new file moves only its own folder's batches, so the compiler
# cache keeps the rest) so that no two files of one batch define the same file-local name (a helper in an
# anonymous namespace, a static, a macro): files keep their own short helper names. A file
# with a file-level `using namespace` is compiled alone. The batches are made when CMake
# configures: after adding a file-local name that clashes with a neighbour's, re-run CMake
# (or configure with -DHALVYRA_UNITY_BUILD=OFF to compile every file alone).
option(HALVYRA_UNITY_BUILD "Compile each target's sources in batches (faster clean builds)" ON)
set(HALVYRA_UNITY_BATCH_SIZE 16 CACHE STRING "Source files in one batch of a unity build")
find_package(Python3 COMPONENTS Interpreter)

# Takes every target at once: the batches of all of them are made by one run of the script
# (a Python start per target cost more than the scanning itself on some machines).
function(halvyra_unity_build)
  if(NOT HALVYRA_UNITY_BUILD OR NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/unity_groups)
  file(MAKE_DIRECTORY ${dir})
  set(targets "")
  set(arguments "")
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(listing "")
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      # A file compiled with settings of its own stays alone (CMake would leave it out too).
      set(own "")
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${src} ${property})
        if(value)
          set(own ${property})
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      string(APPEND listing "${src}\n")
    endforeach()
    file(WRITE ${dir}/${target}.sources "${listing}")
    list(APPEND targets ${target})
    list(APPEND arguments ${dir}/${target}.sources ${dir}/${target}.batches)
  endforeach()
  if(NOT targets)
    return()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py ${HALVYRA_UNITY_BATCH_SIZE}
      ${arguments}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "unity batches could not be made; every file is compiled alone")
    return()
  endif()
  foreach(target IN LISTS targets)
    file(STRINGS ${dir}/${target}.batches lines)
    set(batches "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([A-Za-z0-9_]+) (.+)$")
        list(APPEND batches ${CMAKE_MATCH_1})
        list(APPEND members_${target}_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES batches)
    foreach(batch IN LISTS batches)
      set_source_files_properties(${members_${target}_${batch}} PROPERTIES UNITY_GROUP ${target}_${batch})
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()
