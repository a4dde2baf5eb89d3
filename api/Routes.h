// The routes of smsdp-api's interface (JSON over HTTP), registered on a
// Router; the document api/openapi.json describes each (GET
// /v1/openapi.json serves it):
//
//   POST   /v1/messages          send   queue a message (one row per number)
//   GET    /v1/messages          read   rows by cursor: ?state=&after=&limit=
//   GET    /v1/messages/{id}     read   a row's state, times, gateway, report
//   DELETE /v1/messages/{id}     send   cancel a row still waiting, else 409
//   GET    /v1/inbox             read   received messages by cursor
//   GET    /v1/gateways          read   the Gateways table, each alive or not
//   GET    /v1/status            read   the status check as JSON
//   GET    /metrics              read   the Prometheus text format
//   GET    /healthz, /readyz     -      the process lives; the database answers
//   GET    /v1/openapi.json      -      the interface's description
//   GET|POST /cgi-bin/sendsms    -      Kannel's form (username = a token's
//                                       name, password = the token), when
//                                       [api] kannel=1
#pragma once

#include "api/Router.h"

namespace smsdp {
class Database;
class Settings;
}  // namespace smsdp

namespace smsdp::api {

class Auth;
class Metrics;

// Paging: at most this many rows per answer, and this many when not asked.
inline constexpr int kMaxPageLimit = 500;
inline constexpr int kDefaultPageLimit = 50;

void registerRoutes(Router& router, Database& db, const Settings& settings, Auth& auth, Metrics& metrics);

// The interface's OpenAPI document, as served.
QByteArray openApiDocument();

}  // namespace smsdp::api
