# The conformance suite as both builds take it: the one list of its cases and
# the shared files beside them, included by tests/conformance/CMakeLists.txt
# (Linux, against the in-process fake driver and against the fake card host
# over a Unix socket) and windows/tests/CMakeLists.txt (mingw-w64, under Wine
# against the kernel-mode test driver and the fake card host over TCP).  A
# case added here runs on every back end.
set(GPCARD_CONFORMANCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(GPCARD_CONFORMANCE_CASES
  ${GPCARD_CONFORMANCE_DIR}/cases/address_list_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/send_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/receive_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/bus_control_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/serial_poll_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/registers_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/init_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/status_mapping_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/timing_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/device_io_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/cases/srq_test.cpp
  ${GPCARD_CONFORMANCE_DIR}/requests.cpp
)
# The vocabulary of the cases (conformance.h, test_driver.h, gpcard_module.h,
# process_handles.h, srq_window.h, poll_until.h) and the headers of the other
# suites that a case uses.
set(GPCARD_CONFORMANCE_INCLUDE_DIRS
  ${GPCARD_CONFORMANCE_DIR}
  ${PROJECT_SOURCE_DIR}/tests/standin/contract
  ${PROJECT_SOURCE_DIR}/tests/support
  ${PROJECT_SOURCE_DIR}/tools/common
)
# Each back end's side of that vocabulary.
set(GPCARD_CONFORMANCE_LINUX_SOURCES
  ${GPCARD_CONFORMANCE_DIR}/linux/fake_card.cpp
  ${GPCARD_CONFORMANCE_DIR}/linux/library_binding.cpp
)
set(GPCARD_CONFORMANCE_WINDOWS_SOURCES
  ${GPCARD_CONFORMANCE_DIR}/windows/test_driver.cpp
  ${GPCARD_CONFORMANCE_DIR}/windows/gpcard_module.cpp
  ${GPCARD_CONFORMANCE_DIR}/windows/process_handles.cpp
  ${GPCARD_CONFORMANCE_DIR}/windows/notify_thread.cpp
)
