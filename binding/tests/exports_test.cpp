// The module that carries the library exports every function and symbol variable under its name.
#include <dlfcn.h>

#include "support.h"

using namespace kelvo_test;

namespace {

// Checked by plain text through dlsym, so the compiler does not notice when an export is renamed:
// this list has to be changed by hand together with the library.
constexpr const char* kFunctions[] = {
    // patcher naming
    "kelvo_common_init", "kelvo_common_isloading", "kelvo_common_patchername", "kelvo_stripsuffix", "kelvo_suffix",
    "kelvo_common_adorn_name", "kelvo_common_box_scriptingname", "kelvo_common_validate_method",
    "kelvo_common_nameisunique", "kelvo_common_uniquename_inuse", "kelvo_common_derivative_name",
    "kelvo_common_proposename", "kelvo_common_isexcluded", "kelvo_common_exclude", "kelvo_common_include",
    "kelvo_common_quittask", "kelvo_common_quittask_exclude", "kelvo_common_symisvalid", "kelvo_common_sym2interp",
    "kelvo_common_interp2sym", "kelvo_common_disconnect_box",
    // binding records
    "kelvo_common_bindto_clear", "kelvo_common_bindto_attach", "kelvo_common_bindto_resolve",
    "kelvo_common_bindto_verify", "kelvo_common_bindto_detach", "kelvo_common_bindto_detach_ext",
    "kelvo_common_bindto_notify", "kelvo_common_bindto_getvalueof", "kelvo_common_bindto_setvalueof",
    "kelvo_common_bindto_namecheck", "kelvo_common_parsename", "kelvo_common_tunnel", "kelvo_common_attach_byptr",
    // binding proxy and announcements
    "kelvo_obex_new", "kelvo_obex_free", "kelvo_obex_init", "kelvo_obex_setup", "kelvo_obex_notify",
    "kelvo_obex_getb", "kelvo_obex_getp", "kelvo_obex_getn", "kelvo_obex_setn", "kelvo_obex_name_get",
    "kelvo_obex_name", "kelvo_obex_qfn", "kelvo_obex_cfn", "kelvo_common_bubble", "kelvo_common_bubbleup",
    "kelvo_common_bubbleup_impl",
};

// The shared symbols in the order kelvo_common_init interns them.
constexpr std::pair<const char*, const char*> kSymbols[] = {
    {"ps_kelvo_obex", "kelvo_obex"},
    {"ps_x", "#X"},
    {"ps_top", "<<top>>"},
    {"ps_kelvo", "kelvo"},
    {"ps_iskelvo", "iskelvo"},
    {"ps_kelvostorage", "kelvostorage"},
    {"ps_iskelvostorage", "iskelvostorage"},
    {"ps_autokelvo", "autokelvo"},
    {"ps_isautokelvo", "isautokelvo"},
    {"ps_kelvo_new", "kelvo_new"},
    {"ps_yomble", "yomble"},
    {"ps_zanth", "zanth~"},
    {"ps_pname", "pname"},
    {"ps_getp", "getp"},
    {"ps_getn", "getn"},
    {"ps_autokelvo_new", "autokelvo_new"},
    {"ps_autokelvo_notify_free", "autokelvo_notify_free"},
    {"ps_autokelvo_notify_new", "autokelvo_notify_new"},
    {"ps_resolvename", "resolvename"},
    {"ps_invisible", "invisible"},
    {"ps_loadbang_kelvo", "loadbang_kelvo"},
    {"ps_off", "off"},
    {"ps_linear", "linear"},
    {"ps_thresh", "thresh"},
    {"ps_ithresh", "ithresh"},
    {"ps_pow", "pow"},
    {"ps_exp", "exp"},
    {"ps_table", "table"},
};

}  // namespace

TEST_F(KelvoTest, EveryFunctionAndSymbolVariableIsExportedUnderItsName) {
    void* module = module_handle();
    EXPECT_NE(dlsym(module, "ext_main"), nullptr);
    // EXPECT lets the loop go on, so one run reports all the missing names.
    for (const char* name : kFunctions) EXPECT_NE(dlsym(module, name), nullptr) << name;
    for (const auto& [variable, text] : kSymbols) {
        // For a variable dlsym returns its address, hence the pointer to a pointer. The assertion
        // must come before the dereference below.
        auto** s = static_cast<host::Symbol**>(dlsym(module, variable));
        ASSERT_NE(s, nullptr) << variable;
        // Equal texts intern to the same symbol, so comparing pointers shows that the variable has
        // been filled with the right text, not merely exported.
        EXPECT_EQ(*s, host::intern(text)) << variable;
    }
    auto** cls = static_cast<host::Class**>(dlsym(module, "kelvo_obex_class"));
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(*cls, host::class_find(host::Namespace::nobox, sym("kelvo_obex")));
    // The comparison above would also hold if the class were missing and both sides were null;
    // this rules that out.
    EXPECT_NE(*cls, nullptr);
    // The empty symbol's variable and the library's internals stay inside the module.
    EXPECT_EQ(dlsym(module, "ps_nothing"), nullptr);
    // This is the mangled form of kelvo::ps_nothing, so the variable must not be visible under its
    // C++ name either.
    EXPECT_EQ(dlsym(module, "_ZN5kelvo10ps_nothingE"), nullptr);

    // Initialising again keeps the class and the symbols.
    host::Class* before = *cls;
    // A second call must not register another class: objects and callers may already hold the
    // first pointer. The value is copied beforehand because cls points at the live variable and
    // would follow any change.
    KELVO(kelvo_common_init)();
    EXPECT_EQ(*cls, before);
    EXPECT_EQ(KELVO_VAR(ps_top), sym("<<top>>"));
}
