// Page script of the administration pages; runs in every page after jQuery.

// Pages are generated on every request: never let the browser answer a GET from its cache.
$.ajaxSetup({ cache: false });

function blockNavRemLoading() {
    $(".loadimg").each(function () {
        if ($(this).prev().hasClass("replace_load")) {
            $(this).remove();
        }
    });
}

// While a form is being sent its buttons give way to a loading image, so that it isn't sent twice.
function blockNavLoading(loading) {
    if (loading) {
        $(".replace_load").hide();
        blockNavRemLoading();
        $(".replace_load").after($("#loading1").clone().removeAttr("id").addClass("loadimg").show());
    } else {
        blockNavRemLoading();
        $(".replace_load").show();
    }
}

function forceNotice(msg, error) {
    var box = $("#alertbox");
    box.removeClass("alerterror alertnotice");
    box.addClass(error ? "alerterror" : "alertnotice");
    $("#alerttext").html(msg);
    showNoticeBox();
}

function showNoticeBox() {
    var box = $("#alertbox");
    box.stop(true, true);
    box.delay(400).slideDown(500);
    // The slide-down ends 900 ms after the call: wait until 2000 ms before sliding up again.
    box.delay(1100).slideUp(100);
}

$(function () {
    $(".bxnav").on("click", "a", function () {
        if (typeof bx_tab_select === "function") {
            bx_tab_select($(this).data("tab"));
        }
    });
    $("#main_form, form.show_loading").on("submit", function () {
        blockNavLoading(true);
    });
});
