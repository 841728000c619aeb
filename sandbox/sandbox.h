// Placeholder until the viewer lands.
#pragma once
