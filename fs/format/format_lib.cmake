# Sets KESTRUM_FORMAT_LIB to the library that holds fs/format: kestrum_fs once it compiles the
# folder, else the folder's own kestrum_fs_format.
if(TARGET kestrum_fs)
  set(KESTRUM_FORMAT_LIB kestrum_fs)
else()
  if(NOT TARGET kestrum_fs_format)
    add_subdirectory(${PROJECT_SOURCE_DIR}/fs/format ${PROJECT_BINARY_DIR}/fs/format)
  endif()
  set(KESTRUM_FORMAT_LIB kestrum_fs_format)
endif()
