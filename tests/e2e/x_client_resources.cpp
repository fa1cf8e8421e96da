// Prints what the X server holds for the connections of one process, as the X-Resource
// extension reports it per client: its windows, pixmaps and graphics contexts, and the
// bytes of its pixmaps, summed over every connection the process has open.
//
//   x_client_resources PID
//
// Prints one line: "windows=N pixmaps=N gcs=N pixmap_bytes=N clients=N".
// Exits 0 when the process has a connection, 1 when it has none, 2 when it cannot ask.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/platform/xcb_reply.h"

namespace {

using tumbix::reply;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto interned = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_client_resources PID\n");
    return 2;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_client_resources: cannot connect to the X server\n");
    return 2;
  }
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  // Version 1.2 is the first that names a client's process.
  auto version = reply(res && res->present ? xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr)
                                           : nullptr);
  if (!version || (version->server_major == 1 && version->server_minor < 2)) {
    std::fprintf(stderr, "x_client_resources: the X server lacks X-Resource 1.2\n");
    return 2;
  }

  // Every client's process; client 0 asks for all of them.
  const xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto ids = reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &all), nullptr));
  if (!ids) {
    std::fprintf(stderr, "x_client_resources: the X server did not list its clients\n");
    return 2;
  }
  std::vector<std::uint32_t> clients;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    if (*xcb_res_client_id_value_value(it.data) == pid) clients.push_back(it.data->spec.client);
  }

  const xcb_atom_t windowType = atom(c, "WINDOW");
  const xcb_atom_t pixmapType = atom(c, "PIXMAP");
  const xcb_atom_t gcType = atom(c, "GC");
  std::uint64_t windows = 0, pixmaps = 0, gcs = 0, pixmapBytes = 0;
  for (const std::uint32_t client : clients) {
    auto resources =
        reply(xcb_res_query_client_resources_reply(c, xcb_res_query_client_resources(c, client), nullptr));
    auto bytes =
        reply(xcb_res_query_client_pixmap_bytes_reply(c, xcb_res_query_client_pixmap_bytes(c, client), nullptr));
    // A client that left between the questions holds nothing any more.
    if (!resources || !bytes) continue;
    for (auto t = xcb_res_query_client_resources_types_iterator(resources.get()); t.rem; xcb_res_type_next(&t)) {
      if (t.data->resource_type == windowType) windows += t.data->count;
      if (t.data->resource_type == pixmapType) pixmaps += t.data->count;
      if (t.data->resource_type == gcType) gcs += t.data->count;
    }
    pixmapBytes += bytes->bytes + (std::uint64_t{bytes->bytes_overflow} << 32);
  }
  std::printf("windows=%llu pixmaps=%llu gcs=%llu pixmap_bytes=%llu clients=%zu\n",
              static_cast<unsigned long long>(windows), static_cast<unsigned long long>(pixmaps),
              static_cast<unsigned long long>(gcs), static_cast<unsigned long long>(pixmapBytes), clients.size());
  xcb_disconnect(c);
  return clients.empty() ? 1 : 0;
}
