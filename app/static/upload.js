// Upload with a real progress bar. Without JavaScript the form posts as is;
// with it, the same form data goes through XMLHttpRequest, and the server's
// success or error page replaces this one when it answers.
(function () {
  "use strict";
  var form = document.getElementById("upload-form");
  if (!form || !window.XMLHttpRequest || !window.FormData) return;
  var inputs = form.querySelectorAll('input[type="file"]');
  var chosen = document.getElementById("chosen");
  var send = document.getElementById("send");
  var box = document.getElementById("progress");
  var bar = document.getElementById("progress-bar");
  var text = document.getElementById("progress-text");

  function count() {
    var n = 0;
    for (var i = 0; i < inputs.length; i++) n += inputs[i].files ? inputs[i].files.length : 0;
    return n;
  }
  function showChosen() {
    var n = count();
    chosen.textContent = n === 0 ? "No photos chosen yet." : n === 1 ? "1 photo chosen." : n + " photos chosen.";
  }
  for (var i = 0; i < inputs.length; i++) inputs[i].addEventListener("change", showChosen);

  function showPage(html) {
    document.open();
    document.write(html);
    document.close();
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var xhr = new XMLHttpRequest();
    xhr.open("POST", form.action);
    send.disabled = true;
    box.hidden = false;
    bar.value = 0;
    text.textContent = "Uploading… 0%";
    xhr.upload.addEventListener("progress", function (e) {
      if (!e.lengthComputable) return;
      var percent = Math.round((e.loaded / e.total) * 100);
      bar.value = percent;
      text.textContent = "Uploading… " + percent + "%";
    });
    xhr.upload.addEventListener("load", function () {
      bar.value = 100;
      bar.removeAttribute("value");  // indeterminate while the server works
      text.textContent = "Processing your notes… this can take a minute.";
    });
    xhr.addEventListener("load", function () {
      if (xhr.responseText) {
        showPage(xhr.responseText);
      } else {
        text.textContent = "The server answered with status " + xhr.status + ". Please try again.";
        send.disabled = false;
      }
    });
    xhr.addEventListener("error", function () {
      text.textContent = "The upload did not reach the computer. Check that the phone is on the same network, then try again.";
      send.disabled = false;
    });
    xhr.send(new FormData(form));
  });
})();
