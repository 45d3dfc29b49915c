# The Kex player's fuzz target. With PGM_FUZZ (clang, a tree of its own) it
# is a libFuzzer program; otherwise the same source with a plain driver
# replays its seeds (the Kex fixtures assembled at build time, listed in
# kex_player.seeds) once as a test.
set(PGM_KEX_FUZZ_DEPS pgm_engine prg_dev prg_io tapx_client pgm_sim devdb sup_msg)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/kex_player.seeds PGM_KEX_FUZZ_SEED_NAMES REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kex_player.seeds)
set(PGM_KEX_FUZZ_SEEDS)
foreach(seed ${PGM_KEX_FUZZ_SEED_NAMES})
  list(APPEND PGM_KEX_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fixtures/kex/${seed})
endforeach()
if(PGM_FUZZ)
  add_executable(fuzz_kex_player ${CMAKE_CURRENT_LIST_DIR}/fuzz_kex_player.cpp)
  target_link_libraries(fuzz_kex_player PRIVATE ${PGM_KEX_FUZZ_DEPS})
  target_link_options(fuzz_kex_player PRIVATE -fsanitize=fuzzer)
elseif(PGM_BUILD_TESTS)
  add_executable(fuzz_replay_kex_player ${CMAKE_CURRENT_LIST_DIR}/fuzz_kex_player.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_replay_kex_player PRIVATE ${PGM_KEX_FUZZ_DEPS})
  add_dependencies(fuzz_replay_kex_player pgm_kex_fixtures)
  add_test(NAME fuzz.replay_kex_player COMMAND fuzz_replay_kex_player ${PGM_KEX_FUZZ_SEEDS})
  set_tests_properties(fuzz.replay_kex_player PROPERTIES TIMEOUT 120)
endif()
