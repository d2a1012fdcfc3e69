// Host backend: the machine services are calls into the simulated PC
// (platform/host/hw.cpp); nothing to add here.
#pragma once
