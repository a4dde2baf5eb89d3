// The routes that manage webhooks, all of them for tokens with `admin`:
//   GET    /v1/webhooks                    the subscriptions, without secrets
//   POST   /v1/webhooks                    {url, events?, secret?} -> 201, the secret shown this once
//   DELETE /v1/webhooks/{id}               204; its deliveries go with it
//   GET    /v1/webhooks/{id}/deliveries    the newest deliveries first (?limit=, 1..500, default 50)
//   POST   /v1/deliveries/{id}/replay      a done or dead delivery sent again -> 202
//
// A webhook's URL is http or https with a host and no user or password in
// it; `events` is a list of event types (absent or empty: every type). The
// secret is the HMAC key of the signatures (api/WebhookSignature.h): given
// (16 to 200 printable ASCII characters), or made of 32 random bytes and
// answered in hex. After the creating answer it is never shown again,
// neither by these routes nor in a journal line.
#pragma once

namespace smsdp {
class Database;
}

namespace smsdp::api {

class Router;

void registerWebhookRoutes(Router& router, Database& db);

}  // namespace smsdp::api
