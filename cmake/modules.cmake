# quillmar_module_headers(TARGET...): gives a module's libraries the module's headers as their only
# public include folder. The folder is linked into a directory of its own in the build tree
# (module_headers/<module>/<include name>), so a target sees a module's headers only when it links the
# module: an include that skips a module it does not depend on fails to compile instead of compiling
# by luck. The include name is the folder's path below its layer ("common/log.hpp",
# "config/settings.hpp"); the platform keeps its prefix ("platform/webview/app.hpp").
function(quillmar_module_headers)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^platform/")
    set(name ${rel})
  else()
    string(REGEX REPLACE "^[^/]+/" "" name ${rel})
  endif()
  string(REPLACE "/" "_" module ${rel})
  set(root ${CMAKE_BINARY_DIR}/module_headers/${module})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  foreach(target IN LISTS ARGN)
    target_include_directories(${target} PUBLIC ${root})
  endforeach()
endfunction()
