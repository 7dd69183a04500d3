export const title = "Project";
export default function ProjectPage(params) {
  return `Project ${params.projectId}`;
}
