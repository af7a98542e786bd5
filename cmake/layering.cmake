# Layers as build targets: each folder's headers are reachable only by the targets that link the
# folder's target, every target links only downwards, and the graph of our targets has no cycle.

# The ranks, lowest first: a name, then the folders (relative to the project root) whose targets
# have it. A target has the rank of the longest of these folders that holds the folder it is
# defined in; `.` is the root's own CMakeLists.txt alone. Every folder named `tests`, anywhere,
# belongs to `proofs`. A target of a folder of none of them fails the configuration, so that a
# new target cannot go unranked. The framework is ranked library by library, bottom up. A
# target's CF_RANK property names its rank instead of its folder: userprofile_headers, defined in
# the root beside cfheaders, ranks above the store, which must know no interface.
set(CF_RANKS
  "headers     ."
  "platform    platform"
  "text        framework/text"
  "core        framework/core"
  "cxx         framework/cxx"
  "trace       framework/trace"
  "foundation  framework/foundation"
  "mapobject   framework/mapobject"
  "store       store"
  "interfaces"                  # userprofile_headers, by its CF_RANK
  "exchange    exchange plugins/common"
  "modules     module plugins"
  "tools       tools"
  "proofs      tests bench fuzz")

# Gives `target` an include root that holds its own folder and nothing else, so that
# `#include "store/profile_store.h"` compiles only where the store's target is linked.
# FOLDER is the folder relative to the project root; it defaults to the current source folder.
# AS names it inside the root (default: FOLDER), for the public headers' `cf/` and `userprofile/`.
function(cf_include_root target)
  cmake_parse_arguments(ARG "" "FOLDER;SCOPE;AS" "" ${ARGN})
  if(NOT ARG_FOLDER)
    file(RELATIVE_PATH ARG_FOLDER ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_AS)
    set(ARG_AS ${ARG_FOLDER})
  endif()
  if(NOT ARG_SCOPE)
    set(ARG_SCOPE PUBLIC)
  endif()
  string(REPLACE "/" "." tag "${ARG_FOLDER}")
  set(root ${CMAKE_BINARY_DIR}/include_roots/${target}/${tag})
  get_filename_component(parent ${root}/${ARG_AS} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${ARG_AS})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${ARG_FOLDER} ${root}/${ARG_AS} SYMBOLIC)
  endif()
  target_include_directories(${target} ${ARG_SCOPE} $<BUILD_INTERFACE:${root}>)
endfunction()

# Every target of ours defined under `dir`, recursively: not the custom targets (they link
# nothing), nor what is built from other projects' sources (GoogleTest's own folder, libraries
# marked CF_THIRD_PARTY).
function(_cf_targets_under dir out)
  get_property(defined DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(targets)
  foreach(target IN LISTS defined)
    get_target_property(type ${target} TYPE)
    get_target_property(third_party ${target} CF_THIRD_PARTY)
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE inside)
    if(inside AND NOT third_party AND NOT type STREQUAL "UTILITY")
      list(APPEND targets ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _cf_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The folder `target` is defined in (relative to the project root, `.` for the root), the name
# of its rank (its CF_RANK property, else its folder's) and the rank's place in CF_RANKS (-1:
# none).
function(_cf_rank target folder_out name_out index_out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${source_dir})
  if(folder STREQUAL "")
    set(folder .)
  endif()
  if(folder MATCHES "(^|/)tests(/|$)")
    set(folder_of_rank tests)
  else()
    set(folder_of_rank ${folder})
  endif()
  get_target_property(name ${target} CF_RANK)
  if(NOT name)
    set(name "")
  endif()
  set(index -1)
  set(longest -1)
  set(at 0)
  foreach(rank IN LISTS CF_RANKS)
    string(REGEX MATCHALL "[^ ]+" holders "${rank}")
    list(POP_FRONT holders rank_name)
    if(name)
      if(name STREQUAL rank_name)
        set(index ${at})
      endif()
    else()
      foreach(holder IN LISTS holders)
        string(LENGTH "${holder}" length)
        string(FIND "${folder_of_rank}/" "${holder}/" found)
        if(found EQUAL 0 AND length GREATER longest)
          set(found_name ${rank_name})
          set(index ${at})
          set(longest ${length})
        endif()
      endforeach()
    endif()
    math(EXPR at "${at} + 1")
  endforeach()
  if(NOT name AND index GREATER_EQUAL 0)
    set(name ${found_name})
  endif()
  set(${folder_out} ${folder} PARENT_SCOPE)
  set(${name_out} ${name} PARENT_SCOPE)
  set(${index_out} ${index} PARENT_SCOPE)
endfunction()

# The targets of ours that `target` links, directly.
function(_cf_linked target ours out)
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(usage ${target} INTERFACE_LINK_LIBRARIES)
  if(usage)
    list(APPEND links ${usage})
  endif()
  set(found)
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(TARGET ${link})
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
    endif()
    if(link IN_LIST ours)
      list(APPEND found ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails the configuration when one of our targets has no rank; when one links (PUBLIC, PRIVATE
# or INTERFACE) one of ours that is not of a lower rank, unless both have one rank and one folder
# (a module over its own static library, a plug-in over its store) or it is a proof (tests,
# benchmarks and fuzzers may link anything of ours); and when our targets link each other in a
# cycle, which the ranks leave possible within a folder (CMake itself accepts cycles among static
# libraries, which would let the layers grow into one another unseen).
function(cf_check_layering)
  _cf_targets_under(${PROJECT_SOURCE_DIR} ours)
  set(unranked "")
  foreach(target IN LISTS ours)
    _cf_rank(${target} folder_${target} rank_${target} index_${target})
    if(index_${target} LESS 0)
      string(APPEND unranked "\n  ${target} (defined in ${folder_${target}}/")
      if(rank_${target})
        string(APPEND unranked ", CF_RANK ${rank_${target}}")
      endif()
      string(APPEND unranked ")")
    endif()
  endforeach()
  if(unranked)
    message(FATAL_ERROR "Targets without a rank:${unranked}\n"
      "Give their folder a rank in CF_RANKS (cmake/layering.cmake), or the target a CF_RANK "
      "property naming one of those ranks.")
  endif()
  set(violations "")
  foreach(target IN LISTS ours)
    _cf_linked(${target} "${ours}" links)
    set(edges_${target} ${links})
    if(rank_${target} STREQUAL "proofs")
      continue()
    endif()
    foreach(link IN LISTS links)
      if(index_${link} GREATER index_${target} OR (index_${link} EQUAL index_${target}
          AND NOT folder_${link} STREQUAL folder_${target}))
        string(APPEND violations "\n  ${target} (${folder_${target}}/, rank ${rank_${target}}) links "
          "${link} (${folder_${link}}/, rank ${rank_${link}})")
      endif()
    endforeach()
  endforeach()
  if(violations)
    message(FATAL_ERROR "Targets link a target of their own rank or above:${violations}\n"
      "A target may link only targets of a lower rank, or of its own rank defined in its own "
      "folder (ranks: CF_RANKS in cmake/layering.cmake).")
  endif()
  # Depth-first search; a target met again while on the path closes a cycle.
  set(done)
  foreach(start IN LISTS ours)
    if(start IN_LIST done)
      continue()
    endif()
    set(path ${start})
    set(pending_${start} ${edges_${start}})
    while(path)
      list(GET path -1 top)
      if(pending_${top})
        list(POP_FRONT pending_${top} next)
        if(next IN_LIST path)
          list(FIND path ${next} at)
          list(SUBLIST path ${at} -1 cycle)
          list(APPEND cycle ${next})
          list(JOIN cycle " -> " shown)
          message(FATAL_ERROR "Targets link each other in a cycle: ${shown}")
        endif()
        if(NOT next IN_LIST done)
          list(APPEND path ${next})
          set(pending_${next} ${edges_${next}})
        endif()
      else()
        list(POP_BACK path)
        list(APPEND done ${top})
      endif()
    endwhile()
  endforeach()
endfunction()
