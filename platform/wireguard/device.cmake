# The userspace WireGuard device (the binding interface and endpoints are tavren_wireguard_conn).
tavren_package(NAME tavren_wireguard
  SOURCES blake2s.cpp crypto.cpp crypto_pool.cpp send_stage.cpp noise.cpp cookie.cpp allowedips.cpp transport.cpp timer.cpp
          rate_limiter.cpp peer.cpp handshake.cpp send.cpp receive.cpp device.cpp uapi.cpp std_bind.cpp
  DEPS tavren_wireguard_conn tavren_sys tavren_tun tavren_base tavren_netaddr tavren_async PkgConfig::SODIUM OpenSSL::Crypto)

# A standalone userspace interface (like `wireguard-go -f IFNAME`): the interop tests and the
# benchmark run it inside network namespaces.
add_executable(tavren-wg tools/tavren_wg.cpp)
target_link_libraries(tavren-wg PRIVATE tavren_wireguard)

tavren_test(NAME wireguard_test
  SOURCES blake2s_test.cpp noise_test.cpp replay_test.cpp allowedips_test.cpp uapi_test.cpp device_test.cpp fuzz_test.cpp
          std_bind_test.cpp conn_test.cpp crypto_pool_test.cpp send_stage_test.cpp device_queues_test.cpp rate_limiter_test.cpp index_table_test.cpp
  DEPS tavren_wireguard tavren_test_temp_dir tavren_test_support_tun OpenSSL::Crypto)
tavren_test(NAME wireguard_interop_test
  SOURCES interop_test.cpp
  DEPS tavren_wireguard
  LABELS root
  TIMEOUT 120)
if(TARGET wireguard_interop_test)
  add_dependencies(wireguard_interop_test tavren-wg)
  target_compile_definitions(wireguard_interop_test PRIVATE TAVREN_WG_BINARY="$<TARGET_FILE:tavren-wg>")
endif()
