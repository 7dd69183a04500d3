import { mountApp } from "./vendor-7d41e0c2.js";

const routes = {
  "/": () => import("./pages/projects/[projectId]-81f3c0de.js"),
  "/dashboard": () => Promise.resolve({ title: "Dashboard" }),
};

mountApp(document.getElementById("root"), routes);

// A new chat message is announced the way the real application does it: in the desktop client,
// through the desktop's own notifications. Here a user asks for one with a button on the start
// view; nothing is announced by itself.
const newMessage = { title: "Новое сообщение", body: "Анна: Привет! Посмотри, пожалуйста, макет проекта." };

function showNewMessageButton() {
  const button = document.createElement("button");
  button.type = "button";
  button.id = "show-notification";
  button.textContent = "Показать уведомление";
  Object.assign(button.style, {
    position: "fixed",
    left: "24px",
    top: "64px",
    width: "240px",
    height: "40px",
    font: "15px sans-serif",
  });
  button.addEventListener("click", () => {
    if (!window.wemloDesktop) return;
    window.wemloDesktop.notifyMessage(newMessage.title, newMessage.body).catch((error) => {
      console.warn("notification not shown:", error);
    });
  });
  document.body.append(button);
}

if (location.pathname === "/" || location.pathname === "/index.html") showNewMessageButton();
