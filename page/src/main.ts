import "./styles.css";

document.documentElement.dataset.page = "loaded";
