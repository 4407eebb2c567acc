# Read by CPack for each kind of package: what each one holds besides the
# program and its documents. The archive keeps them under a folder of its
# own, as an archive of one component does by itself.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
else()
  set(CPACK_COMPONENTS_ALL program archive)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
