// The health of the OutBox queue, for the status check of smsdp-send.
#pragma once

namespace smsdp {}  // namespace smsdp
