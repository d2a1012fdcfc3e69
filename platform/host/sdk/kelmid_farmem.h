// Host backend: the far-memory accessors are calls into the simulated
// descriptor table (platform/host/farmem.cpp); nothing to add here.
#pragma once
