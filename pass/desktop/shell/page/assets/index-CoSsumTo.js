// The front end's entry; the screens arrive with the front end itself.
document.documentElement.dataset.ready = "1";
