#pragma once
// Everything an object includes.
#include "host/atom.h"
#include "host/attribute.h"
#include "host/compiler.h"
#include "host/console.h"
#include "host/export.h"
#include "host/memory.h"
#include "host/object.h"
#include "host/ports.h"
#include "host/symbol.h"
#include "host/thread.h"
#include "host/version.h"
