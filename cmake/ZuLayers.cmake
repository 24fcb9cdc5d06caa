# The layering of the libraries, checked when the build is configured: a library
# links only libraries of lower layers, of its own family or of "common". The
# two programs' families share nothing else, and a transport never reaches the
# store (its peers' rows come to it from the node above both).
#
# <target>:<layer>:<family>; a library missing here stops the configuration.
set(ZU_LAYERS
  zu_blake3:0:common
  zu_common:1:common
  zu_testing:2:common
  # the updaters' shared feed envelope, HTTP GET and signed package
  zu_update:2:common
  zu_update_testing:3:common
  # the engine client, linked by both programs
  zu_sync_client:3:common
  # the password manager
  zu_pass_core:3:pass
  zu_pass_browser:3:pass
  zu_webview:3:pass
  zu_webview_test_assets:4:pass
  zu_webview_testing:5:pass
  # the desktop services below the commands: install kind, engine, keystore
  zu_pass_engine:4:pass
  zu_pass_shell:5:pass
  # the self-update, on the shell's state and the engine's install kind and package runner
  zu_pass_update:5.5:pass
  zu_pass_commands:6:pass
  zu_pass_browser_channel:7:pass
  # the sync engine
  zu_sync_records:3:sync
  zu_net_crypto:3:sync
  zu_sync_store:4:sync
  # the transports, beside the store: records and net-crypto below them
  zu_net_quic:4:sync
  zu_net_stun:4:sync
  zu_net_relay:4:sync
  zu_net_relay_testing:5:sync
  zu_net_mdns:4:sync
  zu_sync_engine:5:sync
  zu_sync_watch:6:sync
  zu_sync_node:7:sync
  zu_sync_api:8:sync
  # the self-update: above the API whose record and hooks it fills, below the command line
  zu_sync_update:8.5:sync
  zu_sync_cli:9:sync
)
# Libraries that carry bytes between devices: never the store, whatever its layer becomes.
set(ZU_TRANSPORTS zu_net_quic zu_net_stun zu_net_relay zu_net_mdns)

function(_zu_collect_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT|INTERFACE)_LIBRARY$" AND t MATCHES "^zu_")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subdirs})
    _zu_collect_libraries(${s} sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zu_check_layers)
  foreach(entry ${ZU_LAYERS})
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 layer)
    list(GET parts 2 family)
    set(_layer_${name} ${layer})
    set(_family_${name} ${family})
  endforeach()
  _zu_collect_libraries(${PROJECT_SOURCE_DIR} libraries)
  set(faults)
  foreach(lib ${libraries})
    if(lib MATCHES "_fuzz_instrumented$")
      continue()
    endif()
    if(NOT DEFINED _layer_${lib})
      list(APPEND faults "${lib} has no layer in cmake/ZuLayers.cmake")
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(dep ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT DEFINED _layer_${dep})
        continue()  # not one of ours
      endif()
      if(NOT _layer_${dep} LESS _layer_${lib})
        list(APPEND faults "${lib} (layer ${_layer_${lib}}) links ${dep} (layer ${_layer_${dep}})")
      endif()
      if(NOT _family_${dep} STREQUAL "common" AND NOT _family_${dep} STREQUAL _family_${lib})
        list(APPEND faults "${lib} (${_family_${lib}}) links ${dep} (${_family_${dep}})")
      endif()
      if(lib IN_LIST ZU_TRANSPORTS AND (dep STREQUAL "zu_sync_store" OR dep IN_LIST ZU_TRANSPORTS))
        list(APPEND faults "transport ${lib} links ${dep}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "library layering:\n  ${text}")
  endif()
endfunction()
