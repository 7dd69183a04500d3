import { mountApp } from "./vendor-7d41e0c2.js";

const routes = {
  "/": () => import("./pages/projects/[projectId]-81f3c0de.js"),
  "/dashboard": () => Promise.resolve({ title: "Dashboard" }),
};

mountApp(document.getElementById("root"), routes);
