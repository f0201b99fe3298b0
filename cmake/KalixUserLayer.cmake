# The user-mode layer: one shared library, libkalix_user.so, in the role the system
# libraries play on Windows. Every user-mode program and every loadable module links it,
# so a process holds one copy of its state (kernel transport, window-station connection,
# the process's own settings, loaded modules), whoever in the process calls on it.
#
# Inside, the code is split along the platform's own library lines into parts (OBJECT
# libraries, position-independent). A part names the parts it calls on; besides going
# into libkalix_user.so, each part is linked on its own with exactly those parts into a
# check library that may leave no symbol undefined, so a call that goes up or sideways
# between parts is a link error (lib/layer-check/). Instrumented builds skip the checks:
# their libraries leave the sanitizer runtime's symbols to the program.
#
#   kalix_user_layer_part(NAME <part> SOURCES <file>... [DEPENDS <part>...] [LIBS <library>...])
#
#   NAME     the part's target; by custom kalix_user_<what it is> (kalix_user_windows)
#   SOURCES  its source files, listed one by one (a new file is added here on purpose)
#   DEPENDS  the parts of the layer it calls on; they must be declared before it
#   LIBS     libraries from below the layer that it needs (kalix_wire, kalix_text,
#            kalix_registry, PkgConfig::LIBXML2, ...); they must be shared or
#            position-independent
#
# Programs and modules link kalix_user (or kalix_win32 / kalix_devctl, which name it),
# never a part.
add_library(kalix_user SHARED)
target_link_libraries(kalix_user PUBLIC kalix_options ${CMAKE_DL_LIBS})
if(KALIX_SANITIZE STREQUAL "")
  target_link_options(kalix_user PRIVATE LINKER:--no-undefined)
endif()

function(kalix_user_layer_part)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPENDS;LIBS" ${ARGN})
  if(NOT P_NAME OR NOT P_SOURCES OR P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kalix_user_layer_part: NAME and SOURCES are required (got: ${ARGN})")
  endif()
  set(closure ${P_NAME})
  foreach(dependency IN LISTS P_DEPENDS)
    if(NOT TARGET ${dependency})
      message(FATAL_ERROR "kalix_user_layer_part(${P_NAME}): part ${dependency} is not declared (yet)")
    endif()
    get_target_property(dependency_closure ${dependency} KALIX_USER_LAYER_CLOSURE)
    if(NOT dependency_closure)
      message(FATAL_ERROR "kalix_user_layer_part(${P_NAME}): ${dependency} is not a part of the user-mode layer")
    endif()
    list(APPEND closure ${dependency_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)

  add_library(${P_NAME} OBJECT ${P_SOURCES})
  set_target_properties(${P_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON KALIX_USER_LAYER_CLOSURE "${closure}")
  target_link_libraries(${P_NAME} PUBLIC kalix_options ${P_LIBS})
  # Linking an OBJECT library puts its objects into the linking target.
  target_link_libraries(kalix_user PRIVATE ${P_NAME})

  if(KALIX_SANITIZE STREQUAL "")
    add_library(${P_NAME}_layer_check SHARED)
    target_link_libraries(${P_NAME}_layer_check PRIVATE ${closure} ${CMAKE_DL_LIBS})
    target_link_options(${P_NAME}_layer_check PRIVATE LINKER:--no-undefined)
    set_target_properties(${P_NAME}_layer_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/layer-check)
  endif()
endfunction()
