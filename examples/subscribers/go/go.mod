module kestrelix/subscriber

go 1.19
