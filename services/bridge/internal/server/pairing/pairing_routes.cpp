#include <nlohmann/json.hpp>

#include "base/time.h"
#include "httpx/response_writer.h"
#include "server/kit/body.h"
#include "server/pairing/pairing.h"
#include "server/pairing/qr_png.h"

namespace quorvane::server {
namespace {

HandlerResult handleQRImage(Pairing& pairing, httpx::ResponseWriter& w) {
  auto png = QRCodePNG(pairing.currentPairURI());
  if (!png) {
    httpx::WriteTextError(w, 500, "qr error");
    return Reply::Written();
  }
  w.Header().Set("Content-Type", "image/png");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*png);
  return Reply::Written();
}

HandlerResult handlePairRefresh(Pairing& pairing, httpx::Request& r) {
  auto [link, expiry] = pairing.refreshPairURI(bodyTextOrEmpty(readConsoleJSON(r), "mode"));
  base::Json out = base::Json::object();
  out["pairUri"] = link;
  out["pairMode"] = pairing.mode();
  out["expiresUnixMs"] = base::UnixMillis(expiry);
  return Reply::JSON(std::move(out));
}

HandlerResult handleRevokeDevice(Pairing& pairing, DeviceRequests& open, httpx::Request& r) {
  const std::string id = bodyTextOrEmpty(readConsoleJSON(r), "deviceId");
  if (auto st = pairing.revokeDevice(id, open); !st) return HttpFail(500, st.error());
  base::Json out = base::Json::object();
  out["ok"] = true;
  return Reply::JSON(std::move(out));
}

}  // namespace

void AddPairingRoutes(RouteTable& table, Pairing& pairing, DeviceRequests& openRequests) {
  std::vector<Route> rows;
  // Without an authority nothing can pair: the pairing route is then unknown, and answered
  // like every unsigned request.
  if (pairing.acceptsPairing()) {
    rows.push_back({"POST", "/api/v1/pair", Access::kPairing,
                    [&pairing](httpx::ResponseWriter&, httpx::Request& r) {
                      return pairing.handlePair(r);
                    }});
    rows.push_back({"POST", "/api/v1/device/meta", Access::kSignedPlainErrors,
                    [&pairing](httpx::ResponseWriter&, httpx::Request& r) {
                      return pairing.handleReportDeviceMeta(r);
                    }});
  }
  rows.push_back({"POST", "/local/pair/refresh", Access::kConsole,
                  [&pairing](httpx::ResponseWriter&, httpx::Request& r) {
                    return handlePairRefresh(pairing, r);
                  }});
  rows.push_back({"GET", "/local/qr.png", Access::kConsoleQueryToken,
                  [&pairing](httpx::ResponseWriter& w, httpx::Request&) {
                    return handleQRImage(pairing, w);
                  }});
  rows.push_back({"POST", "/local/devices/revoke", Access::kConsole,
                  [&pairing, &openRequests](httpx::ResponseWriter&, httpx::Request& r) {
                    return handleRevokeDevice(pairing, openRequests, r);
                  }});
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add(std::move(rows));
}

}  // namespace quorvane::server
