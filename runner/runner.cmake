# The runner proper: task processes, polling loop, checkpoint replacement, task
# sequence, and the windowless vorrin.exe.
if(VORRIN_WINDOWS)
  add_library(vorrin_runner STATIC
    task_win.cpp
    task_debug_win.cpp
    progress_win.cpp
    checkpoint_win.cpp
    archives_win.cpp
    slot_win.cpp)
  target_link_libraries(vorrin_runner PUBLIC vorrin_runner_job vorrin_archive_zip vorrin_runtime vorrin_records vorrin_support)

  add_executable(vorrin main_win.cpp)
  target_link_libraries(vorrin PRIVATE vorrin_runner)
  # GUI subsystem: no console window when the client starts it.
  target_link_options(vorrin PRIVATE -mwindows)
  # Task Manager names the process by its description.
  vorrin_program_info(vorrin "vorrin job runner")
endif()
