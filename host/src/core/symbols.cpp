/*
 * Interns text: equal texts yield the same Symbol pointer, so symbols can be compared by address.
 * Lookups share a lock and only a new text takes it exclusively; entries are never removed. The
 * common symbols and the generated unique names go through the same table as everything else.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "host/patcher.h"
#include "host/symbol.h"

namespace host {
namespace {

struct SymbolTable {
    std::shared_mutex mutex;
    std::unordered_map<std::string_view, Symbol*> index;  // keys point into `texts`
    std::deque<std::string> texts;                         // stable addresses
    std::deque<Symbol> symbols;

    Symbol* find(std::string_view text) {
        std::shared_lock lock(mutex);
        auto it = index.find(text);
        return it == index.end() ? nullptr : it->second;
    }

    Symbol* intern(std::string_view text) {
        if (Symbol* s = find(text)) return s;
        std::unique_lock lock(mutex);
        // Looked up again because another thread may have added the text after find released the
        // shared lock; without this, one text could get two symbols.
        auto it = index.find(text);
        if (it != index.end()) return it->second;
        const std::string& stored = texts.emplace_back(text);
        Symbol& s = symbols.emplace_back();
        s.name = stored.c_str();
        // Relaxed is enough: other threads can reach the symbol only through the index, under the
        // mutex.
        s.thing.store(nullptr, std::memory_order_relaxed);
        // The key must view the stored copy, since the caller's text may not outlive the call.
        index.emplace(std::string_view(stored), &s);
        return &s;
    }
};

SymbolTable& table() {
    static SymbolTable* t = new SymbolTable;  // never destroyed: symbols outlive every object
    return *t;
}

}  // namespace

Symbol* intern(std::string_view text) { return table().intern(text); }
Symbol* find_symbol(std::string_view text) { return table().find(text); }
Symbol* translate(std::string_view label) { return intern(label); }

const CommonSymbols& common_symbols() {
    // Filled once, on first use; later calls return it without touching the symbol table.
    static const CommonSymbols table = [] {
        CommonSymbols c{};
        c.empty = intern("");
        c.bang = intern("bang");
        c.int_ = intern("int");
        c.float_ = intern("float");
        c.list = intern("list");
        c.anything = intern("anything");
        c.symbol = intern("symbol");
        c.set = intern("set");
        c.signal = intern("signal");
        c.multichannelsignal = intern("multichannelsignal");
        c.dsp64 = intern("dsp64");
        c.assist = intern("assist");
        c.notify = intern("notify");
        c.loadbang = intern("loadbang");
        c.dblclick = intern("dblclick");
        c.attr_modified = intern("attr_modified");
        c.modified = intern("modified");
        c.free = intern("free");
        c.getvalue = intern("getvalue");
        c.setvalue = intern("setvalue");
        c.box = intern("box");
        c.nobox = intern("nobox");
        c.patcher = intern("patcher");
        c.char_ = intern("char");
        c.long_ = intern("long");
        c.float64 = intern("float64");
        c.atom = intern("atom");
        return c;
    }();
    return table;
}

// Declared with the patcher services (host/patcher.h), where scripting names and registered
// dictionaries need fresh names.
Symbol* unique_symbol() {
    // Guards only the generator state; the symbol table has its own lock.
    static std::mutex m;
    static std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::lock_guard lock(m);
    for (;;) {
        // Unsigned overflow wraps, which is the generator's modulus of 2^64. The fixed seed makes
        // each run draw the same sequence.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        char buf[16];
        // Takes the upper 40 bits, as the low bits of such a generator repeat soonest. A remainder
        // of 42 gives "u000000042": 10 characters and the NUL fit the 16 bytes.
        std::snprintf(buf, sizeof buf, "u%09" PRIu64, static_cast<std::uint64_t>((state >> 24) % 1000000000u));
        // A name already interned by anyone is passed over and the next one drawn.
        if (!find_symbol(buf)) return intern(buf);
    }
}

}  // namespace host
