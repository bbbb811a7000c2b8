// The two style sheets of the administration pages. The dispatcher puts the menu sheet and
// then the general sheet into every page, inline, so the pages need nothing from outside.
#include <cstddef>
#include <iterator>
#include <string>

#include "bxresponse.h"

namespace vexilo {

namespace {

// The menu bar's height appears in many rules at once; the pieces around the numbers keep
// the text fixed while the wide bar and the narrow bar each get their height in one place.
constexpr const char* kWideBarHeight = "4";
// The narrow height fills the nine slots inside the max-width: 64em media query, where later rules
// override the wide values for small screens; it stays a string because it is pasted into the text
// as it stands.
constexpr const char* kNarrowBarHeight = "3.8";

// Each piece ends just before a height value and every piece after the first begins with "rem;",
// so a number placed between two neighbours becomes a complete declaration such as "height:
// 4rem;". The order of the pieces is the order of the slots: the first nine slots come before the
// media query, the last nine inside it. Adding a height means splitting a piece in two at that
// point, which shifts every later slot by one.
constexpr const char* kMenuCssPieces[] = {
    R"css(
    /* Menu bar */
    .container_menu {
        position: fixed;
        top: 0;
        left: 0;
        right: 0;
        z-index: 9999;
        height: )css",
    R"css(rem;
        background: #FFFFFF;
        box-shadow: 0 1px 6px rgba(0, 0, 0, 0.18);
    }
    .container_menu_spacer {
        height: )css",
    R"css(rem;
    }
    .container_menu_spacer2 {
        display: none;
    }
    .topnav {
        position: relative;
        width: 1000px;
        max-width: 100%;
        height: 100%;
        margin: 0 auto;
    }
    .topnav .top_over {
        float: left;
    }
    .topnav .right_nav {
        float: right;
        height: )css",
    R"css(rem;
        line-height: )css",
    R"css(rem;
    }
    .topnav .right_box {
        display: inline-block;
        padding: 0 1rem;
        color: #5F6368;
        font-size: 0.85rem;
    }
    .topnav .menu_icon {
        display: none;
        float: left;
        aspect-ratio: 1 / 1;
        height: )css",
    R"css(rem;
        line-height: )css",
    R"css(rem;
        text-align: center;
        background: #1F3244;
        cursor: pointer;
    }
    .topnav .menu_icon img {
        width: 1.8rem;
        height: 1.8rem;
        vertical-align: middle;
    }
    .topnav .menu_icon .bt_menu_close {
        width: 1.3rem;
        height: 1.3rem;
    }
    .bt_menu_close {
        display: none;
    }
    .topnav .logo {
        display: flex;
        align-items: center;
        float: left;
        padding: 0 1rem;
        line-height: )css",
    R"css(rem;
        height: )css",
    R"css(rem;
        color: #1F3244;
        font-size: 1.1rem;
        font-weight: 600;
        letter-spacing: 0.01em;
        text-decoration: none;
        white-space: nowrap;
    }
    .topnav .logo:hover {
        text-decoration: none;
    }
    .topnav .logo img {
        width: 2.4rem;
        height: 2.4rem;
        margin-right: 0.7rem;
    }
    .menu_div {
        float: right;
    }
    .menu_div UL {
        margin: 0;
        padding: 0;
        list-style: none;
    }
    .menu_div UL LI {
        position: relative;
        float: left;
    }
    .menu_div UL LI a {
        display: block;
        padding: 0 1.3rem;
        line-height: )css",
    R"css(rem;
        color: #5F6368;
        font-size: 0.95rem;
        font-weight: 500;
        text-decoration: none;
        transition: background-color 0.15s ease;
    }
    .menu_div UL LI a:hover {
        background: #D4E9FF;
        text-decoration: none;
    }
    .menu_div UL LI a.active {
        background: #3A6EA5;
        color: #FFFFFF !important;
    }
    .menu_div UL LI a.active:hover {
        background: #4079B5;
    }
    .menu_div UL LI UL {
        display: none;
        position: absolute;
        top: 100%;
        left: 0;
        width: 150px;
        background: #FFFFFF;
        box-shadow: 0 4px 10px rgba(0, 0, 0, 0.15);
    }
    .menu_div UL LI:hover > UL {
        display: block;
    }
    .menu_div UL LI UL LI {
        float: none;
    }
    .menu_div UL LI UL LI a {
        padding: 0 1rem;
        line-height: 2.6rem;
    }
    .dropdarr {
        display: inline-block;
        margin-left: 0.4rem;
        border-top: 5px solid currentColor;
        border-left: 4px solid transparent;
        border-right: 4px solid transparent;
        vertical-align: middle;
    }
    .bt_sair {
        display: inline-block;
        color: #5F6368;
    }
    .bt_sair_mobile {
        display: none;
    }
    .menu_hidden {
        display: none !important;
    }

    @media screen and (max-width: 64em) {
        .container_menu {
            height: )css",
    R"css(rem;
        }
        .topnav {
            width: 100%;
        }
        .topnav .top_over {
            position: relative;
            z-index: 2;
            float: none;
            background: #FFFFFF;
            box-shadow: 0 1px 6px rgba(0, 0, 0, 0.18);
        }
        .topnav .menu_icon {
            display: block;
            height: )css",
    R"css(rem;
            line-height: )css",
    R"css(rem;
        }
        .container_menu_spacer2 {
            display: block;
            height: )css",
    R"css(rem;
        }
        .container_menu_spacer {
            height: )css",
    R"css(rem;
        }
        .topnav .logo {
            height: )css",
    R"css(rem;
            line-height: )css",
    R"css(rem;
            font-size: 1rem;
        }
        .topnav .logo img {
            width: 2.2rem;
            height: 2.2rem;
        }
        .topnav .right_nav {
            height: )css",
    R"css(rem;
            line-height: )css",
    R"css(rem;
        }
        .menu_div {
            display: none;
            position: fixed;
            top: 0;
            left: 0;
            right: 0;
            bottom: 0;
            z-index: 1;
            float: none;
            overflow-y: auto;
            background: #FFFFFF;
        }
        .menu_div_menu_open {
            display: block;
        }
        .menu_div UL LI {
            float: none;
            border-bottom: 1px solid #EEF0F3;
        }
        .menu_div UL LI a {
            padding: 0 1.5rem;
            line-height: 3.2rem;
            font-size: 1.05rem;
        }
        .menu_div UL LI UL {
            display: block;
            position: static;
            width: auto;
            box-shadow: none;
        }
        .menu_div UL LI UL LI a {
            padding-left: 2.5rem;
            line-height: 3.2rem;
        }
        .bt_sair {
            display: none;
        }
        .bt_sair_mobile {
            display: block;
        }
    }
)css",
};
// Guards the count only: with nineteen pieces there are exactly eighteen gaps, and a piece added
// or removed without its matching slot stops the build here. It does not check where the wide
// slots end and the narrow ones begin; that boundary lives in the comparison inside GetCss and
// must be moved by hand when a wide slot is added or taken away.
static_assert(std::size(kMenuCssPieces) == 19, "eighteen height slots between nineteen pieces");

}  // namespace

// Builds the menu sheet by interleaving the pieces with bar heights. The result is rebuilt on
// every call and returned by value, so a caller that needs it often has to keep its own copy.
std::string GetCss() {
  // Starts from the first piece alone, since it has no height before it; the loop then appends one
  // height and the following piece for each gap.
  std::string css = kMenuCssPieces[0];
  // slot runs from 0 to 17, one less than the number of pieces, so kMenuCssPieces[slot + 1] always
  // stays in range and the last piece is appended without a height after it.
  for (std::size_t slot = 0; slot + 1 < std::size(kMenuCssPieces); ++slot) {
    // Slots 0 to 8 are the wide-screen rules: the bar, its spacer, the right-hand area, the menu
    // icon, the logo and the menu links. Slots 9 to 17 sit inside the media query. For example,
    // slot 0 yields ".container_menu ... height: 4rem;", while slot 9 yields the media query's
    // ".container_menu { height: 3.8rem; }". The spacer slots (1 and 13) receive the same height
    // as the fixed bar (0 and 9), so the space reserved in the page flow matches the bar above it
    // at either width.
    css += slot < 9 ? kWideBarHeight : kNarrowBarHeight;
    // Appending the next piece right after the number supplies the "rem;" unit and the text up to
    // the next slot. Swapping these two appends would separate each value from its unit.
    css += kMenuCssPieces[slot + 1];
  }
  // The last piece closes the media query, so the finished sheet ends with balanced braces as long
  // as no piece has been edited on its own.
  return css;
}

// Unlike the menu sheet, the general sheet has no parts that change, so it is a single literal
// returned by reference.
const std::string& GetGeneralCss() {
  // As a function-local static, this string is built on the first call only; C++ makes that first
  // initialisation thread-safe, so event-loop threads calling at the same moment still see one
  // string. The raw-string delimiter "css" lets the text contain quotes, backslashes and ")"
  // freely; only the exact sequence )css" would end it. This sheet switches at the same max-width:
  // 64em as the menu sheet, so moving one breakpoint without the other makes the page and its menu
  // change layout at different widths.
  static const std::string css = R"css(
    @charset "UTF-8";

    /* General */
    html, body {
        height: 100%;
    }
    body {
        margin: 0;
        padding: 0;
        color: #353535;
        background: #3A6EA5;
        font-family: "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", "Liberation Sans", sans-serif;
        font-size: 16px;
        line-height: 1.5;
        -webkit-font-smoothing: antialiased;
        -webkit-text-size-adjust: 100%;
    }
    *, *::before, *::after {
        box-sizing: border-box;
    }
    .page {
        display: flex;
        flex-direction: column;
        min-height: 100%;
    }
    .page_main {
        flex: 1 0 auto;
        background: #3A6EA5;
    }
    fieldset {
        min-width: 0;
        margin: 0;
        padding: 0;
        border: 0;
    }
    legend {
        padding: 0;
    }
    img {
        border: 0;
    }
    @media screen and (max-width: 64em) {
        body {
            font-size: 15px;
        }
    }

    /* Footer */
    .footer {
        padding: 1rem;
        color: rgba(255, 255, 255, 0.75);
        font-size: 0.8rem;
        text-align: center;
    }
    .footer a {
        color: #FFFFFF;
    }
    @media screen and (max-width: 64em) {
        .footer {
            padding: 1rem 0.75rem;
        }
    }

    /* Links */
    a {
        color: #3A6EA5;
        text-decoration: none;
    }
    a:hover {
        color: #4079B5;
        text-decoration: underline;
    }
    .link_list {
        margin: 0;
        padding: 0;
        list-style: none;
    }
    .link_list li {
        padding: 0.6rem 0;
        border-bottom: 1px solid #EEF0F3;
    }
    .link_list li:last-child {
        border-bottom: 0;
    }
    .link_danger {
        color: #C0392B;
        font-weight: 600;
    }
    .link_danger:hover {
        color: #A93226;
    }
    .bxnav {
        display: flex;
        flex-wrap: wrap;
        gap: 0.25rem;
        margin: 0 0 1rem 0;
        border-bottom: 2px solid #E3E8EE;
    }
    .bxnav a {
        display: block;
        margin-bottom: -2px;
        padding: 0.5rem 1rem;
        color: #5F6368;
        border-bottom: 2px solid transparent;
    }
    .bxnav a:hover, .bxnav a.active {
        color: #3A6EA5;
        border-bottom-color: #3A6EA5;
        text-decoration: none;
    }
    @media screen and (max-width: 64em) {
        .bxnav a {
            padding: 0.5rem 0.7rem;
        }
    }

    /* Aux */
    .clear {
        clear: both;
    }
    .noselect {
        -webkit-user-select: none;
        user-select: none;
    }
    .hidden {
        display: none;
    }
    .text-left {
        text-align: left;
    }
    .text-center {
        text-align: center;
    }
    .text-right {
        text-align: right;
    }
    .nowrap {
        white-space: nowrap;
    }
    .phone-only {
        display: none;
    }
    .loadimg {
        display: inline-block;
        width: 1.9rem;
        height: 1.9rem;
        border: 3px solid #D4E9FF;
        border-top-color: #3A6EA5;
        border-radius: 50%;
        vertical-align: middle;
        animation: bx_spin 0.8s linear infinite;
    }
    @keyframes bx_spin {
        to {
            transform: rotate(360deg);
        }
    }
    @media screen and (max-width: 64em) {
        .desktop-only {
            display: none !important;
        }
        .phone-only {
            display: block;
        }
    }

    /* Container */
    .container {
        width: 1000px;
        max-width: 100%;
        margin: 0 auto;
    }
    .container_pad {
        padding: 2rem 0 0 0;
    }
    .fieldset_1 {
        display: block;
        margin: 0 0 1.5rem 0;
        padding: 1.4rem 1.6rem;
        background: #FFFFFF;
        border-radius: 10px;
        box-shadow: 0 4px 14px rgba(17, 38, 66, 0.18);
    }
    .fieldset_1 > .legend_1 {
        float: left;
        width: 100%;
    }
    .fieldset_1 > .legend_1 + * {
        clear: both;
    }
    .box {
        padding: 1rem 1.2rem;
        background: #F6F8FA;
        border: 1px solid #E3E8EE;
        border-radius: 8px;
    }
    .code_box {
        background: #FAFBFC;
        border-radius: 6px;
    }
    .live_preview {
        padding: 1rem 1.2rem;
        background: #F6F8FA;
        border: 1px solid #E3E8EE;
        border-radius: 8px;
    }
    .live_preview textarea {
        padding: 0.5rem;
        border: 1px solid #C9D1DA;
        border-radius: 6px;
        font-family: "DejaVu Sans Mono", Menlo, Consolas, monospace;
        font-size: 0.8rem;
    }
    .live_preview select, .live_preview button {
        border: 1px solid #C9D1DA;
        border-radius: 6px;
        background: #FFFFFF;
        color: #353535;
        font: inherit;
    }
    .live_preview button {
        background: #3A6EA5;
        border-color: #3A6EA5;
        color: #FFFFFF;
        font-weight: 600;
    }
    .live_preview button:hover {
        background: #4079B5;
    }
    @media screen and (max-width: 64em) {
        .container_pad {
            padding: 1rem 0.75rem 0 0.75rem;
        }
        .fieldset_1 {
            margin-bottom: 1rem;
            padding: 1.1rem 1.1rem;
            border-radius: 8px;
        }
    }

    /* Text */
    p {
        margin: 0 0 1rem 0;
    }
    p:last-child {
        margin-bottom: 0;
    }
    .welcome_text {
        font-size: 1.05rem;
        line-height: 1.6;
    }
    pre {
        margin: 0;
        padding: 0.8rem 1rem;
        color: #24292E;
        font-family: "DejaVu Sans Mono", Menlo, Consolas, monospace;
        font-size: 0.78rem;
        line-height: 1.5;
        white-space: pre-wrap;
        overflow-wrap: anywhere;
    }
    .help_0 {
        margin-top: 0.35rem;
        color: #6B7280;
        font-size: 0.82rem;
        line-height: 1.45;
    }
    @media screen and (max-width: 64em) {
        pre {
            font-size: 0.72rem;
        }
    }

    /* Titles */
    .title {
        margin: 0 0 1rem 0;
        color: #FFFFFF;
        font-size: 1.6rem;
        font-weight: 600;
        line-height: 1.3;
    }
    .legend_1 {
        display: block;
        margin: 0 0 1rem 0;
        padding: 0 0 0.7rem 0;
        color: #1F3244;
        font-size: 1.1rem;
        font-weight: 600;
        line-height: 1.35;
        border-bottom: 1px solid #EEF0F3;
    }
    .subtitle_1 {
        margin: 1.4rem 0 0.7rem 0;
        color: #1F3244;
        font-size: 0.95rem;
        font-weight: 600;
    }
    @media screen and (max-width: 64em) {
        .title {
            font-size: 1.35rem;
        }
        .legend_1 {
            font-size: 1rem;
        }
    }

    /* Forms */
    .form_row {
        margin: 0 0 1.3rem 0;
    }
    .form_row label {
        display: block;
        margin: 0 0 0.4rem 0;
        color: #1F3244;
        font-size: 0.9rem;
        font-weight: 600;
    }
    .input_0, .select_0, .textarea_0 {
        display: block;
        max-width: 100%;
        padding: 0.55rem 0.75rem;
        color: #353535;
        background: #FFFFFF;
        border: 1px solid #C9D1DA;
        border-radius: 6px;
        font: inherit;
        font-size: 0.95rem;
        transition: border-color 0.15s ease, box-shadow 0.15s ease;
    }
    .textarea_0 {
        resize: vertical;
    }
    .input_0:focus, .select_0:focus, .textarea_0:focus {
        border-color: #3A6EA5;
        outline: none;
        box-shadow: 0 0 0 3px rgba(58, 110, 165, 0.2);
    }
    .checkbox_0 {
        width: 1.1rem;
        height: 1.1rem;
        margin: 0 0.5rem 0 0;
        vertical-align: middle;
        accent-color: #3A6EA5;
    }
    .actions {
        margin: 1.5rem 0 0 0;
        padding: 1rem 0 0 0;
        border-top: 1px solid #EEF0F3;
    }
    @media screen and (max-width: 64em) {
        .input_0, .select_0, .textarea_0 {
            width: 100% !important;
            font-size: 1rem;
        }
    }

    /* Table rows */
    .table, .table_1 {
        width: 100%;
        border-collapse: collapse;
    }
    .table td, .table th, .table_1 td, .table_1 th {
        padding: 0.6rem 0.6rem;
        border-bottom: 1px solid #EEF0F3;
        vertical-align: middle;
    }
    .table tr:last-child td, .table_1 tr:last-child td {
        border-bottom: 0;
    }
    .table td:first-child {
        color: #5F6368;
        font-weight: 500;
    }
    .table td + td {
        overflow-wrap: anywhere;
    }
    .table_1 th {
        color: #6B7280;
        font-size: 0.78rem;
        font-weight: 600;
        letter-spacing: 0.04em;
        text-transform: uppercase;
        border-bottom: 2px solid #E3E8EE;
    }
    .table-striped tr:nth-child(odd) td {
        background: #F6F8FA;
    }
    .table_1 tr:hover td {
        background: #F3F8FE;
    }
    .tabler {
        display: flex;
        padding: 0.6rem 0;
        border-bottom: 1px solid #EEF0F3;
    }
    .tabler > div {
        flex: 1;
        padding: 0 0.6rem;
    }
    @media screen and (max-width: 64em) {
        .table td, .table_1 td {
            padding: 0.55rem 0.4rem;
        }
        .table-striped tr, .table-striped td {
            display: block;
            width: auto !important;
        }
        .table-striped td:first-child {
            padding-bottom: 0;
            font-size: 0.8rem;
        }
        .table-striped td + td {
            padding-top: 0.15rem;
        }
        .table-striped tr:nth-child(odd) td {
            background: transparent;
        }
        .table-striped tr:nth-child(odd) {
            background: #F6F8FA;
        }
        .table-striped tr {
            border-bottom: 1px solid #EEF0F3;
        }
        .table-striped td {
            border-bottom: 0;
        }
        .table-striped tr:last-child {
            border-bottom: 0;
        }
        .tabler {
            display: block;
        }
        .tabler > div {
            padding: 0.2rem 0;
        }
    }

    /* Buttons */
    .button_0 {
        display: inline-block;
        padding: 0.6rem 1.6rem;
        color: #FFFFFF;
        background: #3A6EA5;
        border: 0;
        border-radius: 6px;
        font: inherit;
        font-size: 0.95rem;
        font-weight: 600;
        line-height: 1.4;
        cursor: pointer;
        transition: background-color 0.15s ease;
    }
    .button_0:hover {
        background: #4079B5;
        color: #FFFFFF;
        text-decoration: none;
    }
    .button_0:focus-visible {
        outline: 3px solid #D4E9FF;
    }
    .button_small {
        padding: 0.3rem 0.9rem;
        font-size: 0.82rem;
    }
    @media screen and (max-width: 64em) {
        .actions .button_0 {
            width: 100%;
            padding: 0.75rem 1rem;
        }
    }

    /* Alerts */
    .alertbox {
        display: none;
        position: fixed;
        top: 0;
        left: 0;
        right: 0;
        z-index: 10000;
        cursor: pointer;
    }
    .alertbox_inner {
        width: 1000px;
        max-width: 100%;
        margin: 0 auto;
        padding: 1.1rem 1.5rem;
        border-radius: 0 0 10px 10px;
        box-shadow: 0 4px 14px rgba(0, 0, 0, 0.25);
        font-weight: 600;
        text-align: center;
    }
    .alertnotice .alertbox_inner {
        color: #FFFFFF;
        background: #2E7D4F;
    }
    .alerterror .alertbox_inner {
        color: #FFFFFF;
        background: #C0392B;
    }
    .alert-success, .alert-danger {
        margin: 0 0 1rem 0;
        padding: 0.8rem 1rem;
        border-radius: 6px;
        border: 1px solid transparent;
    }
    .alert-success {
        color: #1E5E3A;
        background: #E3F4EA;
        border-color: #BFE3CD;
    }
    .alert-danger {
        color: #8A2A20;
        background: #FBE7E5;
        border-color: #F2C3BE;
    }
    #vexilo_not_installed {
        margin: 0.8rem 0 0 0;
        padding: 0.7rem 1rem;
        color: #7A5A00;
        background: #FFF6D9;
        border: 1px solid #F1DFA3;
        border-radius: 6px;
        font-size: 0.9rem;
    }
    @media screen and (max-width: 64em) {
        .alertbox_inner {
            border-radius: 0;
            padding: 1rem 0.75rem;
        }
    }

    /* Grid */
    .grid {
        display: flex;
        flex-wrap: wrap;
        margin: 0 -0.75rem;
    }
    .grid > [class*="col-"] {
        padding: 0 0.75rem;
    }
    .grid > [class*="col-"] > .fieldset_1:only-child {
        height: calc(100% - 1.5rem);
    }
    .col-1 { width: 8.3333%; }
    .col-2 { width: 16.6667%; }
    .col-3 { width: 25%; }
    .col-4 { width: 33.3333%; }
    .col-5 { width: 41.6667%; }
    .col-6 { width: 50%; }
    .col-7 { width: 58.3333%; }
    .col-8 { width: 66.6667%; }
    .col-9 { width: 75%; }
    .col-10 { width: 83.3333%; }
    .col-11 { width: 91.6667%; }
    .col-12 { width: 100%; }
    .col-6-center, .col-8-center {
        margin-left: auto;
        margin-right: auto;
    }
    @media screen and (max-width: 64em) {
        .grid {
            display: block;
            margin: 0;
        }
        .grid > [class*="col-"] {
            padding: 0;
        }
        .grid > [class*="col-"] > .fieldset_1:only-child {
            height: auto;
        }
        [class*="col-"] {
            width: 100%;
        }
    }
)css";
  // The reference points to the static above, which lives until the process ends, so callers may
  // keep it without copying.
  return css;
}

}  // namespace vexilo
